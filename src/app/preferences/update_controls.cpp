/*
 * Connects Qt widgets to the updater in both directions. A click or toggle calls the updater, and
 * its notifications run render(), which reads the flags afresh, so the widgets keep no state of
 * their own to drift from it. The message windows work separately: each is shown without blocking
 * and calls its closed callback when it finishes.
 */
#include "app/preferences/update_controls.hpp"

#include <QMessageBox>
#include <QSignalBlocker>

namespace velthor::app::preferences {

MacCheckForUpdatesButton::MacCheckForUpdatesButton(updates::MacUpdater& updater, QWidget* parent)
    : QPushButton(QStringLiteral("Check for Updates\u2026"), parent), updater_(updater) {
    connect(this, &QPushButton::clicked, this, [this] { updater_.checkForUpdates(); });
    observation_ = updater_.observe([this] { render(); });
    render();
}

void MacCheckForUpdatesButton::render() { setEnabled(updater_.canCheckForUpdates()); }

MacAutomaticUpdateChecksToggle::MacAutomaticUpdateChecksToggle(updates::MacUpdater& updater, QWidget* parent)
    : QCheckBox(QStringLiteral("Automatically Check for Updates"), parent), updater_(updater) {
    connect(this, &QCheckBox::toggled, this, [this](bool on) {
        updater_.setAutomaticallyChecksForUpdates(on);
        render();  // shows the updater's flag, whatever it made of the change
    });
    observation_ = updater_.observe([this] { render(); });
    render();
}

void MacAutomaticUpdateChecksToggle::render() {
    // setChecked() would otherwise emit toggled, and a redraw would be sent back to the updater as
    // if the user had made the change.
    const QSignalBlocker blocker(this);
    setChecked(updater_.automaticallyChecksForUpdates());
    setEnabled(updater_.isConfigured());
}

void QtUpdateUserInterface::show(const char* name, std::string title, std::string text, std::function<void()> closed) {
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(title),
                                QMessageBox::Ok);
    box->setObjectName(QString::fromLatin1(name));
    box->setInformativeText(QString::fromStdString(text));
    // Keeps markup in the texts from being interpreted; they appear as written.
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [closed = std::move(closed)](int) {
        if (closed) closed();
    });
    // A second window replaces only this pointer; the earlier one stays open and still calls its
    // own callback. The QPointer turns null when the box is deleted on closing.
    current_ = box;
    box->show();
    box->raise();
    box->activateWindow();
}

QMessageBox* QtUpdateUserInterface::current() const { return current_.data(); }

void QtUpdateUserInterface::showAlert(std::string title, std::string text, std::function<void()> closed) {
    show("update.alert", std::move(title), std::move(text), std::move(closed));
}

void QtUpdateUserInterface::showUpdate(std::string title, std::string text, std::function<void()> closed) {
    show("update.ready", std::move(title), std::move(text), std::move(closed));
}

}  // namespace velthor::app::preferences
