#pragma once
// The notifications section of the settings: the row that
// notificationSettingsRow gives for the feature's state (a line of text, or a
// progress indicator while checking, and at most one button), kept in step
// with the store. Each showing sends `refresh` once; "Enable Notifications" and
// "Retry Registration" send their actions, "Open System Settings" calls
// `openSystemSettings`.
//
// Object names: "notificationSettingsText" (the text), "notificationSettingsProgress"
// (the indicator, its accessible name the Part's label), "notificationSettingsButton".

#include <QWidget>

#include <functional>

#include "VelthorApp/notifications/notification_settings_rows.hpp"
#include "VelthorApp/store/store.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace velthor::app {

class MacNotificationSettingsView final : public QWidget {
public:
    using FeatureStore = StoreView<MacNotificationSettingsFeature::State, MacNotificationSettingsFeature::Action>;

    MacNotificationSettingsView(FeatureStore store, std::function<void()> openSystemSettings,
                                QWidget* parent = nullptr);
    ~MacNotificationSettingsView() override;

    // The row on screen now.
    const NotificationSettingsRow& row() const noexcept { return row_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render(const NotificationSettingsRow& row);
    void buttonClicked();

    FeatureStore store_;
    std::function<void()> openSystemSettings_;
    NotificationSettingsRow row_;
    QLabel* text_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* button_ = nullptr;
    Subscription watch_;
};

}  // namespace velthor::app
