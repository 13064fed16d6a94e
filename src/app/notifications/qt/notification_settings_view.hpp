#pragma once
// The notifications section of the settings: the row that
// notificationSettingsRow gives for the feature's state (a line of text, or a
// progress indicator while checking, and at most one button), kept in step
// with the store. Each showing sends `refresh` once; "Enable Notifications" and
// "Retry Registration" send their actions, "Open Notification Settings" calls
// `openSystemSettings`.
//
// Pushes reach this app whether or not a desktop notification server runs;
// a server only adds banners. Each showing also asks `notificationServer`
// whether one runs (or can be started) and, when none does, says below the
// row that requests show on the card and in the window, without banners; the
// enabled row then says that requests reach this computer, not that
// notifications are enabled.
//
// Object names: "notificationSettingsText" (the text), "notificationSettingsProgress"
// (the indicator, its accessible name the Part's label), "notificationSettingsButton",
// "notificationSettingsBanners" (the no-server line).

#include <QWidget>

#include <functional>

#include "app/notifications/notification_settings_rows.hpp"
#include "app/store/store.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace velthor::app::notifications::qt {

// Calls `done` once with whether a desktop notification server runs or can be
// started (the desktop centre's `authorized`).
using NotificationServerProbe = std::function<void(std::function<void(bool)> done)>;

inline constexpr const char* kNoNotificationServerText =
    "No desktop notification server is running: requests show on the approval card and in the Velthor "
    "window, without banners.";

class MacNotificationSettingsView final : public QWidget {
public:
    using FeatureStore = store::StoreView<notifications::MacNotificationSettingsFeature::State,
                                          notifications::MacNotificationSettingsFeature::Action>;

    // Without `notificationServer` the view does not say whether banners show.
    MacNotificationSettingsView(FeatureStore store, std::function<void()> openSystemSettings,
                                QWidget* parent = nullptr, NotificationServerProbe notificationServer = {});
    ~MacNotificationSettingsView() override;

    // The row on screen now.
    const notifications::NotificationSettingsRow& row() const noexcept { return row_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render(const notifications::NotificationSettingsRow& row);
    void buttonClicked();

    FeatureStore store_;
    std::function<void()> openSystemSettings_;
    NotificationServerProbe notificationServer_;
    QLabel* banners_ = nullptr;
    bool served_ = true;  // the last answer of notificationServer (none yet: served)
    notifications::NotificationSettingsRow row_;
    QLabel* text_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* button_ = nullptr;
    store::Subscription watch_;
};

}  // namespace velthor::app::notifications::qt
