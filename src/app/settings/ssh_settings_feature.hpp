#pragma once
// The SSH pane's feature: turns the SSH agent on and off through
// MacSSHAgentClient, keeps the latest snapshot, a busy flag and one message.
//
// Reducer:
//   setEnabled, refresh  busy: dropped; else busy, message cleared, and the
//                        operation as an effect under CancelID::operation
//   finished             busy off, snapshot replaced (message kept)
//   failed               busy off, message set, snapshot dropped
//   cancel               busy off, snapshot dropped, the cancellation message,
//                        the operation's effect cancelled
// The operation: setEnabled(on) then refresh, or refresh alone; it ends with
// finished or failed (the text of macSSHSettingsMessage), and sends nothing once
// its task is cancelled or when a step failed by cancellation.

#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "app/settings/ssh_agent_client.hpp"
#include "app/store/store.hpp"

namespace velthor::app::settings {

namespace ssh_settings {
struct SetEnabled {
    bool enabled = false;
    bool operator==(const SetEnabled&) const = default;
};
struct Finished {
    MacSSHSnapshot snapshot;
    bool operator==(const Finished&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
struct Cancel {
    bool operator==(const Cancel&) const = default;
};
}  // namespace ssh_settings

struct MacSSHSettingsFeature {
    struct State {
        std::optional<MacSSHSnapshot> snapshot;
        bool busy = false;
        std::optional<std::string> message;
        bool operator==(const State&) const = default;
    };
    using Action = std::variant<ssh_settings::SetEnabled, ssh_settings::Finished, ssh_settings::Failed,
                                ssh_settings::Refresh, ssh_settings::Cancel>;
    enum class CancelID { operation };

    static constexpr const char* cancelledMessage = "SSH setup cancelled. Refresh status before retrying.";

    static store::Reducer<State, Action> reducer();
};

std::ostream& operator<<(std::ostream& out, const MacSSHSettingsFeature::State& state);

// The user's text for a failure of the client (not a cancellation).
std::string macSSHSettingsMessage(const std::exception_ptr& failure);

// The SSH configuration snippet for the agent's socket path: "Host
// example-host", then the path as the IdentityAgent in double quotes (each
// backslash doubled, then each double quote preceded by a backslash), then
// "ForwardAgent no"; every line ends with a line feed.
std::string sshConfigurationSnippet(const std::string& socketPath);

// What the SSH pane shows for a state.
struct MacSSHSettingsModel {
    bool details = false;  // a snapshot: the toggle, the status, the texts and the configuration
    bool toggleOn = false;
    bool toggleEnabled = false;
    std::string statusText;
    bool allowButton = false;  // requiresApproval
    std::string socketPath;    // as shown, unescaped
    bool refreshEnabled = true;
    bool busyRow = false;  // progress indicator and "Cancel"
    std::optional<std::string> message;
    bool operator==(const MacSSHSettingsModel&) const = default;
};
MacSSHSettingsModel macSSHSettings(const MacSSHSettingsFeature::State& state);

}  // namespace velthor::app::settings
