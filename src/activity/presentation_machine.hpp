#pragma once
// The pure decision core of the app's presentation of pending requests: when
// to tell the core that a request was shown (receipts, de-duplicated,
// acknowledged, retried), which packets carried by running activities to
// admit into the app, how passes over the activity surface go (read, apply a
// plan, settle), and when a timer must wake the app because the plan expires.
// No I/O, no waiting, no clock: `reduce` takes the state and one event and
// returns the commands to carry out, in order. Every id it hands out comes
// from the one counter `sequence`, so ids never repeat across kinds.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "activity/activity_plan.hpp"
#include "realm_presentation/notification_records.hpp"
#include "schema/presentation.hpp"

namespace velthor::activity {

using realm_presentation::RealmNotificationIdentity;

// One request as shown on one surface.
struct Observation {
    std::string surface;
    RealmNotificationIdentity identity;

    bool operator==(const Observation&) const = default;
};

// Surface text (canonically composed, by scalar), then request id bytes, then
// digest bytes (unsigned, a proper prefix first).
struct ObservationOrder {
    bool operator()(const Observation& a, const Observation& b) const;
};
std::size_t hashValue(const Observation& observation) noexcept;

namespace PresentationMachine {

using Request = schema::RealmPresentationRequest;
using Running = RealmActivityPlan::Running;

// A receipt in flight, or the expiry timer: its id and deadline.
struct Receipt {
    std::int64_t id = 0;
    std::int64_t deadline = 0;
    bool operator==(const Receipt&) const = default;
};

struct Packet {
    std::string compact;
    std::optional<std::string> requestID;  // of the activity's summary
    bool canOpen = false;
    bool operator==(const Packet&) const = default;
};

struct Snapshot {
    std::int64_t now = 0;
    std::vector<Running> running;
    RealmActivityPlan::Tokens tokens;
    std::vector<Request> pending;
    std::set<std::string> finalized;
    bool operator==(const Snapshot&) const = default;
};

struct Key {
    enum class Kind { receipt, packet, activity, expiry };
    Kind kind = Kind::activity;
    std::optional<Observation> observation;  // receipt
    std::string packet;                      // packet

    static Key receipt(Observation o) { return Key{Kind::receipt, std::move(o), {}}; }
    static Key forPacket(std::string compact) { return Key{Kind::packet, std::nullopt, std::move(compact)}; }
    static Key activity() { return Key{Kind::activity, std::nullopt, {}}; }
    static Key expiry() { return Key{Kind::expiry, std::nullopt, {}}; }

    bool operator==(const Key&) const = default;
};

struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
};

struct Pass {
    struct Applying {
        RealmActivityPlan plan;
        std::set<std::string> finished;
        bool operator==(const Applying&) const = default;
    };
    struct Settling {
        std::set<std::string> finished;
        bool operator==(const Settling&) const = default;
    };
    struct Reading {
        bool operator==(const Reading&) const = default;
    };
    using Phase = std::variant<Applying, Settling, Reading>;

    std::int64_t drain = 0;
    std::int64_t id = 0;
    bool cleansUp = false;
    std::int64_t staleReplans = 0;
    Phase phase = Reading{};
    bool replan = false;
    bool needsCleanup = false;

    bool operator==(const Pass&) const = default;
};

struct State {
    bool connected = false;
    std::set<RealmNotificationIdentity> visible;
    std::map<Observation, Receipt, ObservationOrder> receipts;
    std::map<Observation, std::int64_t, ObservationOrder> acknowledged;
    std::optional<Pass> pass;
    std::optional<Receipt> expiry;
    std::set<std::string> admittedPackets;
    std::map<std::string, std::int64_t> admissions;
    std::map<std::string, std::int64_t> finalizations;  // request id text -> remembered until
    std::int64_t sequence = 0;

    bool operator==(const State&) const = default;
};

namespace event {
struct Observed {
    std::set<Observation, ObservationOrder> observations;
    std::vector<Request> requests;
    std::int64_t now = 0;
};
struct ReceiptFinished {
    Observation observation;
    std::int64_t id = 0;
    bool succeeded = false;
};
struct Scanned {
    Snapshot snapshot;
    std::set<std::string> validPackets;
};
struct AdmissionFinished {
    std::string compact;
    std::int64_t id = 0;
    bool succeeded = false;
};
struct Reconcile {
    std::set<std::string> finalized;
    bool cleanup = false;
    std::int64_t now = 0;
};
struct ActivityRead {
    std::int64_t id = 0;
    Snapshot snapshot;
};
struct ActivityApplied {
    std::int64_t id = 0;
    std::optional<Snapshot> snapshot;  // none: the surface refused the plan
    std::set<Observation, ObservationOrder> visible;
};
struct ActivitySettled {
    std::int64_t id = 0;
    std::set<std::string> completed;
    std::int64_t now = 0;
};
struct Expired {
    std::int64_t id = 0;
    std::int64_t now = 0;
};
struct Connected {};
struct Stopped {};
}  // namespace event

using Event = std::variant<event::Observed, event::ReceiptFinished, event::Scanned, event::AdmissionFinished,
                           event::Reconcile, event::ActivityRead, event::ActivityApplied, event::ActivitySettled,
                           event::Expired, event::Connected, event::Stopped>;

namespace command {
struct SendReceipt {
    Observation observation;
    std::int64_t id = 0;
    bool operator==(const SendReceipt&) const = default;
};
struct Admit {
    Packet packet;
    std::int64_t id = 0;
    bool operator==(const Admit&) const = default;
};
struct ReadActivity {
    std::int64_t id = 0;
    bool operator==(const ReadActivity&) const = default;
};
struct ApplyPlan {
    std::int64_t id = 0;
    RealmActivityPlan plan;
    bool operator==(const ApplyPlan&) const = default;
};
struct SettleActivity {
    std::int64_t id = 0;
    std::optional<base::Bytes> token;
    std::set<RealmNotificationIdentity> presented;
    bool cleanup = false;
    bool operator==(const SettleActivity&) const = default;
};
struct SleepUntil {
    Receipt receipt;
    bool operator==(const SleepUntil&) const = default;
};
struct Cancel {
    Key key;
    bool operator==(const Cancel&) const = default;
};
struct Finish {
    Key key;
    bool operator==(const Finish&) const = default;
};
}  // namespace command

using Command = std::variant<command::SendReceipt, command::Admit, command::ReadActivity, command::ApplyPlan,
                             command::SettleActivity, command::SleepUntil, command::Cancel, command::Finish>;

// The transition: changes `state` in place and answers the commands in order.
std::vector<Command> reduce(State& state, const Event& event);

// Routines the transitions share (exposed for their tests).
std::set<std::string> finalizedSet(const State& state, std::int64_t now, const std::set<std::string>& finalized);
void rememberFinalized(State& state, const std::set<std::string>& finalized, std::int64_t now);
std::vector<Request> pendingQueue(const std::vector<Request>& pending, std::int64_t now,
                                  const std::set<std::string>& finalized);
std::vector<Packet> candidatePackets(const std::vector<Running>& fresh, const std::vector<Request>& pending,
                                     const std::set<std::string>& validPackets, std::int64_t now);
std::optional<base::Bytes> settleToken(const RealmActivityPlan& plan, std::int64_t now,
                                       const std::vector<Running>& running, const RealmActivityPlan::Tokens& tokens);

}  // namespace PresentationMachine

}  // namespace velthor::activity
