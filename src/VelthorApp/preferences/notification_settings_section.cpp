/*
 * Turns the feature's state into one row of widgets, and clicks on its button back into actions.
 * refresh() pulls the state through binding_.read and redraws the row from it; nothing here calls
 * refresh() after a send, so the owner has to call it when the state changes. button_ keeps the
 * kind of button last drawn, and that is what a click acts on.
 */
#include "VelthorApp/preferences/notification_settings_section.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>

#include "VelthorApp/preferences/qt_text.hpp"

namespace velthor::app {

NotificationSettingsSection::NotificationSettingsSection(Binding binding, QWidget* parent)
    : QWidget(parent),
      binding_(std::move(binding)),
      text_(new QLabel(this)),
      progress_(new QProgressBar(this)),
      buttonWidget_(new QPushButton(this)) {
    setObjectName(QStringLiteral("notifications"));
    text_->setObjectName(QStringLiteral("notifications.text"));
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    progress_->setObjectName(QStringLiteral("notifications.progress"));
    // Equal minimum and maximum put a QProgressBar into its busy state, which shows activity
    // without a percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setMaximumWidth(80);
    buttonWidget_->setObjectName(QStringLiteral("notifications.button"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(progress_);
    layout->addWidget(text_, 1);
    layout->addWidget(buttonWidget_);
    connect(buttonWidget_, &QPushButton::clicked, this, [this] {
        if (button_ == NotificationSettingsRow::Button::openSystemSettings) {
            // This callback may be left empty, and the click then does nothing; read and send are
            // called unchecked, so both must be set.
            if (binding_.openSystemSettings) binding_.openSystemSettings();
            return;
        }
        if (const auto action = notificationSettingsButtonAction(button_)) binding_.send(*action);
    });
    refresh();
}

void NotificationSettingsSection::refresh() {
    const auto row = notificationSettingsRow(binding_.read());
    button_ = row.button;
    text_->setVisible(row.text.has_value());
    if (row.text) text_->setText(qtText(*row.text));
    progress_->setVisible(!row.text.has_value());
    progress_->setAccessibleName(row.progressLabel ? qtText(*row.progressLabel) : QString());
    buttonWidget_->setVisible(row.button != NotificationSettingsRow::Button::none);
    buttonWidget_->setText(qtText(row.buttonTitle));
    buttonWidget_->setEnabled(row.buttonEnabled);
}

void NotificationSettingsSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, as when a minimized window is restored,
    // and they send nothing.
    if (!event->spontaneous()) binding_.send(notification_settings::Refresh{});
}

}  // namespace velthor::app
