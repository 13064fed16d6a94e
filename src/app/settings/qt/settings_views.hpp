#pragma once
// Qt views of the settings features. Each is built from a store (or a scoped
// store) and a parent, observes the state and redraws from the view model; the
// preferences panes host them as plain widgets.
//
// Object names:
//   LoginItemSettingsView  "mac.launch-at-login" (the toggle), "login-item.checking",
//                          "login-item.status", "login-item.open-settings",
//                          "login-item.failure"
//   SSHSettingsView        "ssh.enabled", "ssh.status", "ssh.allow", "ssh.allow-caption",
//                          "ssh.allow-failure", "ssh.keys-caption",
//                          "ssh.approval-caption", "ssh.configuration" (the disclosure
//                          button), "ssh.socket-path", "ssh.copy-configuration",
//                          "ssh.configuration-caption", "ssh.refresh", "ssh.progress",
//                          "ssh.cancel", "ssh.message"
//   SSHApprovalReuseControlsView  "ssh.reuse", "ssh.reuse.duration",
//                          "ssh.reuse.caption", "ssh.reuse.shift-hint"
// The login item and SSH views send refresh each time they are shown. The SSH
// approval reuse controls are placed on the approval surfaces' grant cards,
// which render them with the approver state on each change.

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "app/approver/approver_state.hpp"
#include "app/settings/login_item_feature.hpp"
#include "app/settings/ssh_settings_feature.hpp"
#include "app/surfaces/approver_intents.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QProgressBar;

namespace velthor::app::settings::qt {

class LoginItemSettingsView : public QWidget {
public:
    using Store = store::StoreView<settings::MacLoginItemFeature::State, settings::MacLoginItemFeature::Action>;
    LoginItemSettingsView(Store store, QWidget* parent = nullptr);
    ~LoginItemSettingsView() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render(const settings::MacLoginItemSettingsModel& model);
    Store store_;
    QCheckBox* toggle_;
    QProgressBar* checking_;
    QLabel* status_;
    QPushButton* openSettings_;
    QLabel* failure_;
    store::Subscription watch_;
};

// The agent's registration needs the user's approval on Linux when its systemd
// user unit is masked. The pane's "Unmask and Start" button ("ssh.allow") runs
// `unmask` (unmaskSSHAgentUnit unless given) and, once it reports success,
// turns the agent on (setEnabled true registers and starts it); on failure it
// shows "ssh.allow-failure". The caption "ssh.allow-caption" names the command.
inline constexpr const char* kSSHAgentUnit = "velthor-keyporter.service";
inline constexpr const char* kSSHAgentUnmaskCommand = "systemctl --user unmask velthor-keyporter.service";
using UnmaskSSHAgent = std::function<void(std::function<void(bool succeeded)> done)>;
// Runs the service manager's unmask command for kSSHAgentUnit
// (platform::unmaskUserUnitCommand) without a shell and without blocking;
// `done` hears whether it exited with status 0. The process belongs to `owner`.
void unmaskSSHAgentUnit(QObject* owner, std::function<void(bool succeeded)> done);

class SSHSettingsView : public QWidget {
public:
    using Store = store::StoreView<settings::MacSSHSettingsFeature::State, settings::MacSSHSettingsFeature::Action>;
    SSHSettingsView(Store store, QWidget* parent = nullptr, UnmaskSSHAgent unmask = {});
    ~SSHSettingsView() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render(const settings::MacSSHSettingsModel& model);
    void allowAgent();
    Store store_;
    UnmaskSSHAgent unmask_;
    QWidget* details_;
    QCheckBox* toggle_;
    QLabel* status_;
    QPushButton* allow_;
    QLabel* allowCaption_;
    QLabel* allowFailure_;
    QToolButton* disclosure_;
    QWidget* configuration_;
    QLabel* socketPath_;
    QPushButton* refresh_;
    QProgressBar* progress_;
    QPushButton* cancel_;
    QLabel* message_;
    store::Subscription watch_;
};

// The "Reuse approval" check box, the "Duration" menu (only while reuse is on)
// and the captions of one grant card. It keeps nothing of the approver state:
// render() shows the state it is given, and the controls send their intents
// for the card's grant (the check box only when it differs from the state).
class SSHApprovalReuseControlsView : public QWidget {
public:
    using Read = std::function<const approver::ApproverState&()>;
    // `read`: the approver state as it is now; `intents` outlives the view;
    // `nowSeconds`: the wall clock in whole seconds since 1970 (the system
    // clock when not given).
    SSHApprovalReuseControlsView(approver::ApproverGrantDetail grant, Read read, surfaces::ApproverIntents& intents,
                                 bool allowsDecisions, bool showsShiftHint, QWidget* parent = nullptr,
                                 std::function<std::int64_t()> nowSeconds = {});
    ~SSHApprovalReuseControlsView() override;
    void setAllowsDecisions(bool allowsDecisions) { allowsDecisions_ = allowsDecisions; }
    void render(const approver::ApproverState& state);
    const approver::ApproverGrantDetail& grant() const noexcept { return grant_; }

private:
    approver::ApproverGrantDetail grant_;
    Read read_;
    surfaces::ApproverIntents& intents_;
    bool allowsDecisions_;
    bool showsShiftHint_;
    std::function<std::int64_t()> nowSeconds_;
    QCheckBox* toggle_;
    QComboBox* duration_;
    QLabel* shiftHint_;
};

}  // namespace velthor::app::settings::qt
