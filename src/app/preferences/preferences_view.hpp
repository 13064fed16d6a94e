#pragma once
// The preferences window on Qt: a tab view of the four panes (General,
// 1Password, SSH, Advanced) with the chosen pane kept in the user defaults and
// the window titled with its label, a fixed 560 x 480 content with padding,
// and a window bridge that attaches the window handle to the window it sits
// in (the handle tells `onVisibilityChanged` whether the window is open).
//
// The panes host views made elsewhere through factories (a parent in, the
// view out); a factory that is not given shows a plain placeholder
// ("<slot>.placeholder"). Views that a pane shows only in some states
// (notification settings, vault sync, device setup) are made when they come
// into view and deleted when they leave it; the vault sync section therefore
// exists only while the 1Password tab is selected. The token sheet follows
// `tokenEditorPresented` alone: Escape and its close button send
// dismissTokenEditor and leave the closing to the flag.
//
// Object names: "preferences.tabs"; General "general.startup",
// "general.updates" with "mac.automatic-update-checks" and
// "mac.check-for-updates", "general.notifications",
// "general.notifications.finishSetup"; 1Password "account.tokenValue",
// "account.tokenButton", "account.vaultSync", "account.realm",
// "account.deviceSetup", the sheet "account.tokenEditor"; SSH "ssh";
// Advanced "advanced.retryConnection", "advanced.connectionError",
// "advanced.deleteToken", "advanced.vaultError", the alert
// "advanced.deleteAlert".

#include <QWidget>

#include <functional>
#include <memory>

#include "app/preferences/preferences_panes.hpp"
#include "app/preferences/preferences_window_handle.hpp"

class QTabWidget;
class QMessageBox;
class QDialog;

namespace velthor::platform {
class UserDefaults;
}

namespace velthor::app::updates {
class MacUpdater;
}

namespace velthor::app::preferences {

using PaneContentFactory = std::function<QWidget*(QWidget* parent)>;

// The views of other features that the panes host.
struct PreferencesContent {
    PaneContentFactory loginItems;            // General, "Startup"
    PaneContentFactory notifications;         // General, "Notifications" (when ready)
    PaneContentFactory vaultSync;             // 1Password (selected and ready)
    PaneContentFactory setupRequestControls;  // 1Password, "Realm"
    PaneContentFactory deviceSetup;           // 1Password (ready)
    PaneContentFactory tokenEditor;           // the token sheet's content
    PaneContentFactory ssh;                   // the SSH pane
};

enum class PreferencesIntent {
    presentTokenEditor,  // the token editor's presented flag set to true
    dismissTokenEditor,  // Escape or the close button on the token sheet: the
                         // flag back to false, when dismissal is allowed
    deleteToken,         // deleteTokenTapped to the vault settings
    retryConnection,     // activated to the app
};

struct PreferencesBinding {
    std::function<PreferencesInputs()> read;
    std::function<void(PreferencesIntent)> send;
};

class MacPreferencesView : public QWidget {
public:
    MacPreferencesView(PreferencesBinding binding, PreferencesContent content, updates::MacUpdater& updater,
                       std::shared_ptr<platform::UserDefaults> defaults, std::function<void(bool)> onVisibilityChanged,
                       QWidget* parent = nullptr);
    ~MacPreferencesView() override;

    // Draws the panes for the current inputs.
    void refresh();

    PreferencesPane selectedPane() const;
    void selectPane(PreferencesPane pane);
    MacPreferencesWindowHandle& windowHandle() noexcept { return *handle_; }
    // The deletion alert while it is up (confirmingDelete).
    QMessageBox* deleteAlert() const;
    QDialog* tokenEditorSheet() const;

private:
    struct Panes;
    void attachWindow();

    PreferencesBinding binding_;
    PreferencesContent content_;
    std::shared_ptr<platform::UserDefaults> defaults_;
    std::shared_ptr<MacPreferencesWindowHandle> handle_;
    std::unique_ptr<Panes> panes_;
    QTabWidget* tabs_ = nullptr;
    class WindowBridge;
    WindowBridge* bridge_ = nullptr;
};

}  // namespace velthor::app::preferences
