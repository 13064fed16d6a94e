#pragma once
// The app's presence: a regular app with its windows, or an accessory that
// lives in the tray (or, where no tray exists, in a small normal window, so a
// ready device is never unreachable).
//
// showAsApp = not ready for approvals, or the main window, the settings
// window or an updater window is open. updatePresence sets the policy on the
// backend only when it differs from the backend's current one.

namespace velthor::app::process {

enum class ActivationPolicy { regular, accessory };

struct PresenceInputs {
    bool readyForApprovals = false;
    bool mainWindowIsOpen = false;
    bool preferencesWindowIsOpen = false;
    bool updateWindowIsOpen = false;
};

bool showAsApp(const PresenceInputs& inputs) noexcept;

// Where the policy takes effect: the tray item and the fallback window live,
// the recording fake in tests.
class Presence {
public:
    virtual ~Presence() = default;
    virtual ActivationPolicy policy() const = 0;
    virtual void setPolicy(ActivationPolicy policy) = 0;
};

void updatePresence(Presence& presence, const PresenceInputs& inputs);

// Records every policy it is given.
class FakePresence final : public Presence {
public:
    explicit FakePresence(ActivationPolicy initial = ActivationPolicy::regular) : policy_(initial) {}
    ActivationPolicy policy() const override { return policy_; }
    void setPolicy(ActivationPolicy policy) override {
        policy_ = policy;
        ++sets;
    }
    int sets = 0;

private:
    ActivationPolicy policy_;
};

}  // namespace velthor::app::process
