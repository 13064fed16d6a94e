/*
 * Draws the notifications row with Qt widgets and feeds clicks and showings back to the store. Two
 * inputs decide the row: the store's state, which arrives through the observer, and served_, the
 * last answer about a notification server, which arrives through the probe. Either one leads to a
 * freshly computed row and a call to render, which also keeps the row in row_ so that a later
 * click acts on what is on screen.
 */
#include "app/notifications/qt/notification_settings_view.hpp"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace velthor::app::notifications::qt {

namespace {

// Passes the size along because a string view need not end in a null byte, and decodes as UTF-8
// because some row texts hold a curly apostrophe or an ellipsis.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

}  // namespace

MacNotificationSettingsView::MacNotificationSettingsView(FeatureStore store, std::function<void()> openSystemSettings,
                                                         QWidget* parent, NotificationServerProbe notificationServer)
    : QWidget(parent),
      store_(std::move(store)),
      openSystemSettings_(std::move(openSystemSettings)),
      notificationServer_(std::move(notificationServer)) {
    // The layout and the widgets have this view as parent, so Qt deletes them with it and the raw
    // pointers need no cleanup.
    auto* layout = new QVBoxLayout(this);
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("notificationSettingsText"));
    text_->setWordWrap(true);
    text_->setForegroundRole(QPalette::PlaceholderText);  // the secondary style
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("notificationSettingsProgress"));
    // An empty range makes Qt show a busy indicator instead of a percentage.
    progress_->setRange(0, 0);
    progress_->setMaximumWidth(64);
    progress_->setTextVisible(false);
    button_ = new QPushButton(this);
    button_->setObjectName(QStringLiteral("notificationSettingsButton"));
    layout->addWidget(text_);
    layout->addWidget(progress_);
    layout->addWidget(button_, 0, Qt::AlignLeft);
    banners_ = new QLabel(QString::fromUtf8(kNoNotificationServerText), this);
    banners_->setObjectName(QStringLiteral("notificationSettingsBanners"));
    banners_->setWordWrap(true);
    banners_->setForegroundRole(QPalette::PlaceholderText);
    banners_->setVisible(false);
    layout->addWidget(banners_);
    layout->addStretch(1);
    QObject::connect(button_, &QPushButton::clicked, this, [this] { buttonClicked(); });
    // Draws the first row directly, so row_ and the widgets are filled when the constructor
    // returns. It must come after the widgets are created, since render uses them unchecked.
    render(notifications::notificationSettingsRow(store_.state(), served_));
    // The first function reads served_ at each call, not a copy from construction. watch_ is the
    // last member and so is destroyed first, before the fields these functions use.
    watch_ = store_.observe(
        [this](const notifications::MacNotificationSettingsFeature::State& state) {
            return notifications::notificationSettingsRow(state, served_);
        },
        [this](const notifications::NotificationSettingsRow& row) { render(row); });
}

MacNotificationSettingsView::~MacNotificationSettingsView() = default;

void MacNotificationSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show (the window system mapping it again) is not a new showing.
    if (event->spontaneous()) return;
    store_.send(clients::notification_settings::Refresh{});
    if (notificationServer_) {
        // The probe may answer at once or long after the view was deleted. QPointer turns null on
        // deletion, so a late answer is dropped.
        QPointer<MacNotificationSettingsView> self = this;
        notificationServer_([self](bool served) {
            if (!self) return;
            // Stored so that rows computed later from state changes use it too. The explicit
            // render below is needed because a new answer alone changes nothing in the store.
            self->served_ = served;
            self->banners_->setVisible(!served);
            self->render(notifications::notificationSettingsRow(self->store_.state(), served));
        });
    }
}

void MacNotificationSettingsView::render(const notifications::NotificationSettingsRow& row) {
    row_ = row;
    text_->setVisible(row.text.has_value());
    text_->setText(row.text ? text(*row.text) : QString());
    progress_->setVisible(!row.text.has_value());
    progress_->setAccessibleName(row.progressLabel ? text(*row.progressLabel) : QString());
    button_->setVisible(row.button != notifications::NotificationSettingsRow::Button::none);
    button_->setText(text(row.buttonTitle));
    button_->setEnabled(row.buttonEnabled);
}

void MacNotificationSettingsView::buttonClicked() {
    if (row_.button == notifications::NotificationSettingsRow::Button::openSystemSettings) {
        // The callback may be empty, and calling an empty std::function would throw.
        if (openSystemSettings_) openSystemSettings_();
        return;
    }
    if (auto action = notifications::notificationSettingsButtonAction(row_.button)) store_.send(std::move(*action));
}

}  // namespace velthor::app::notifications::qt
