#pragma once
// The notifications section of the General pane on Qt: the row that
// notificationSettingsRow gives for the feature's state, a line of text
// ("notifications.text") or, while checking, a busy indicator
// ("notifications.progress") with its accessibility label, and at most one
// button ("notifications.button"). The section sends `refresh` each time it is
// shown; the button sends its action, or opens the desktop's notification
// settings for "Open System Settings".

#include <QWidget>

#include <functional>

#include "VelthorApp/notifications/notification_settings_rows.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace velthor::app {

class NotificationSettingsSection : public QWidget {
public:
    struct Binding {
        std::function<MacNotificationSettingsFeature::State()> read;
        std::function<void(MacNotificationSettingsFeature::Action)> send;
        std::function<void()> openSystemSettings;
    };

    explicit NotificationSettingsSection(Binding binding, QWidget* parent = nullptr);

    // Draws the row of the current state.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    Binding binding_;
    NotificationSettingsRow::Button button_ = NotificationSettingsRow::Button::none;
    QLabel* text_;
    QProgressBar* progress_;
    QPushButton* buttonWidget_;
};

}  // namespace velthor::app
