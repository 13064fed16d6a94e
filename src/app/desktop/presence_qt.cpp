/*
 * Gives the app a visible handle and feeds process-level events into the Qt event loop. QtPresence
 * builds its tray menu or its fallback window from the same command table, so both offer the same
 * entries in the same order. DesktopEvents wraps two descriptors in socket notifiers, whose
 * handlers run only while the event loop is processing events.
 */
#include "app/desktop/presence_qt.hpp"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

#include "app/desktop/symbols.hpp"
#include "app/process/single_instance.hpp"
#include "app/process/termination.hpp"

namespace velthor::app::desktop {
namespace {

struct CommandEntry {
    const char* title;
    const char* name;
    // A pointer to a member of PresenceCommands, so the table can be constexpr while the callbacks
    // belong to each QtPresence. They are looked up in commands_ at the click and must be set by
    // then.
    std::function<void()> PresenceCommands::*command;
};

constexpr CommandEntry kCommands[] = {
    {"Open Velthor", "openVelthor", &PresenceCommands::openMainWindow},
    {"Settings\u2026", "settings", &PresenceCommands::openSettings},
    {"Quit", "quit", &PresenceCommands::quit},
};

}  // namespace

QtPresence::QtPresence(PresenceCommands commands, bool trayAvailable) : commands_(std::move(commands)) {
    if (trayAvailable) {
        menu_ = std::make_unique<QMenu>();
        for (const auto& entry : kCommands) {
            auto* action = menu_->addAction(QString::fromUtf8(entry.title));
            action->setObjectName(QString::fromLatin1(entry.name));
            QObject::connect(action, &QAction::triggered, [this, command = entry.command] { (commands_.*command)(); });
        }
        tray_ = std::make_unique<QSystemTrayIcon>(symbolIcon("velthor"));
        tray_->setObjectName(QStringLiteral("velthorTray"));
        tray_->setToolTip(QStringLiteral("Velthor"));
        // The tray icon does not take ownership of the menu. menu_ is declared before tray_, so
        // the icon is destroyed first and never points to a deleted menu.
        tray_->setContextMenu(menu_.get());
        tray_->show();
        return;
    }
    window_ = std::make_unique<QWidget>();
    window_->setObjectName(QStringLiteral("velthorPresenceWindow"));
    window_->setWindowTitle(QStringLiteral("Velthor"));
    window_->setWindowIcon(symbolIcon("velthor"));
    auto* column = new QVBoxLayout(window_.get());
    for (const auto& entry : kCommands) {
        auto* button = new QPushButton(QString::fromUtf8(entry.title), window_.get());
        button->setObjectName(QString::fromLatin1(entry.name));
        QObject::connect(button, &QPushButton::clicked, [this, command = entry.command] { (commands_.*command)(); });
        column->addWidget(button);
    }
    window_->show();
}

// Defined here because the unique_ptr members need the complete widget types, which the header
// only declares.
QtPresence::~QtPresence() = default;

DesktopEvents::DesktopEvents(process::TerminationSignals& termination, process::PrimaryInstance* instance,
                             std::function<void()> onTerminate, std::function<void()> onActivate) {
    terminationNotifier_ = std::make_unique<QSocketNotifier>(termination.readDescriptor(), QSocketNotifier::Read);
    QObject::connect(terminationNotifier_.get(), &QSocketNotifier::activated, this,
                     [&termination, onTerminate = std::move(onTerminate)] {
                         // Takes all waiting signals before reporting, so SIGTERM followed by
                         // SIGHUP gives one onTerminate call, not two.
                         bool received = false;
                         while (termination.take()) received = true;
                         if (received) onTerminate();
                     });
    // Without an instance there is no control socket to watch, and onActivate is never called.
    if (instance == nullptr) return;
    controlNotifier_ = std::make_unique<QSocketNotifier>(instance->listenDescriptor(), QSocketNotifier::Read);
    QObject::connect(controlNotifier_.get(), &QSocketNotifier::activated, this,
                     [instance, onActivate = std::move(onActivate)] {
                         if (instance->acceptActivation()) onActivate();
                     });
}

DesktopEvents::~DesktopEvents() = default;

}  // namespace velthor::app::desktop
