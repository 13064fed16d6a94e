#pragma once
// The update controls and the update windows on Qt.
//
// - MacCheckForUpdatesButton: "Check for Updates…"; calls checkForUpdates;
//   disabled while the updater cannot check.
// - MacAutomaticUpdateChecksToggle: "Automatically Check for Updates"; shows
//   the updater's automatic-checks flag, a change calls
//   setAutomaticallyChecksForUpdates; disabled until the updater is configured.
// Both redraw when the updater's flags change.
//
// QtUpdateUserInterface shows the updater's alerts and the verified update as
// non-blocking message windows ("update.alert", "update.ready"), the update's
// text selectable so the path and the command can be copied.

#include <QCheckBox>
#include <QPointer>
#include <QPushButton>

#include "app/updates/feed_updater.hpp"
#include "app/updates/mac_updater.hpp"

class QMessageBox;

namespace velthor::app::preferences {

class MacCheckForUpdatesButton : public QPushButton {
public:
    explicit MacCheckForUpdatesButton(updates::MacUpdater& updater, QWidget* parent = nullptr);

private:
    void render();
    updates::MacUpdater& updater_;
    updates::ChangeSignal::Token observation_;
};

class MacAutomaticUpdateChecksToggle : public QCheckBox {
public:
    explicit MacAutomaticUpdateChecksToggle(updates::MacUpdater& updater, QWidget* parent = nullptr);

private:
    void render();
    updates::MacUpdater& updater_;
    updates::ChangeSignal::Token observation_;
};

class QtUpdateUserInterface final : public updates::UpdateUserInterface {
public:
    void showAlert(std::string title, std::string text, std::function<void()> closed) override;
    void showUpdate(std::string title, std::string text, std::function<void()> closed) override;

    // The window shown last, while it is open (tests).
    QMessageBox* current() const;

private:
    void show(const char* name, std::string title, std::string text, std::function<void()> closed);
    QPointer<QMessageBox> current_;
};

}  // namespace velthor::app::preferences
