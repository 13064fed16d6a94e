#pragma once
// The launch-at-login setting: MacLoginItemFeature keeps the last login item
// snapshot, lets one snapshot-answering call of the login item client run at a
// time, and folds the refreshes that arrive meanwhile into one.
//
// Reducer (checked top to bottom within an action):
//   start        didStart: nothing; else didStart, isBusy, run initialize
//   refresh      isBusy: refreshPending; else isBusy, run refresh
//   setEnabled   isBusy: dropped; on while the snapshot says requiresApproval:
//                run openSystemSettings (nothing comes back); else isBusy, run
//                setEnabled
//   openSystemSettings  run openSystemSettings
//   finished     isBusy off, snapshot replaced; a pending refresh is sent at once
// Every snapshot-answering run sends finished; effects have no identifier, so
// nothing cancels them and isBusy always clears.
//
// macLoginItemSettings maps the state onto what the "Launch at login" view shows.

#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "app/settings/login_item_client.hpp"
#include "app/store/store.hpp"

namespace velthor::app::settings {

namespace login_items {
struct Start {
    bool operator==(const Start&) const = default;
};
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
struct SetEnabled {
    bool enabled = false;
    bool operator==(const SetEnabled&) const = default;
};
struct OpenSystemSettings {
    bool operator==(const OpenSystemSettings&) const = default;
};
struct Finished {
    MacLoginItemSnapshot snapshot;
    bool operator==(const Finished&) const = default;
};
}  // namespace login_items

struct MacLoginItemFeature {
    struct State {
        std::optional<MacLoginItemSnapshot> snapshot;
        bool isBusy = false;
        bool didStart = false;
        bool refreshPending = false;
        bool operator==(const State&) const = default;
    };
    using Action = std::variant<login_items::Start, login_items::Refresh, login_items::SetEnabled,
                                login_items::OpenSystemSettings, login_items::Finished>;

    static store::Reducer<State, Action> reducer();
};

std::ostream& operator<<(std::ostream& out, const MacLoginItemFeature::State& state);

// What the launch-at-login view shows for a state.
struct MacLoginItemSettingsModel {
    bool toggleOn = false;       // only for a snapshot with status enabled
    bool toggleEnabled = false;  // not busy, a snapshot, status not notFound / unavailable
    bool checking = true;        // no snapshot yet: the progress indicator instead of the lines
    std::string statusLine;
    bool openSettingsButton = false;  // requiresApproval
    std::optional<std::string> failureLine;
    bool operator==(const MacLoginItemSettingsModel&) const = default;
};
MacLoginItemSettingsModel macLoginItemSettings(const MacLoginItemFeature::State& state);

// The status line of a status.
const char* loginItemStatusLine(MacLoginItemStatus status) noexcept;

}  // namespace velthor::app::settings
