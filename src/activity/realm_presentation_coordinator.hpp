#pragma once
// The presentation coordinator: runs the presentation machine inside the app.
// It feeds the machine events on the owner's executor (the app's main thread)
// and carries out each command as a task: presentation receipts through the
// `sendReceipt` function it was made with, everything about running
// activities through an attached ActivitySurface of seven functions. Without a
// surface only the receipt side works (on Linux no activity surface is ever
// attached). Tasks hold the coordinator weakly; an event of a task whose
// coordinator is gone is dropped.
//
// The notification side (static, no state): what a pushed request, a pushed
// cancellation or a change of state does to the app's notifications (through
// the core's reconciliation and the app's admission of requests), whether a
// notification is shown while the app is in front, and what the user's
// response to a notification asks for.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "activity/core_machine_runner.hpp"
#include "activity/presentation_machine.hpp"
#include "platform/async/clock.hpp"
#include "realm_presentation/notification_policy.hpp"
#include "realm_presentation/notification_records.hpp"
#include "schema/presentation.hpp"

namespace velthor::activity {

// The presentation machine in the form the shared runner takes.
struct PresentationMachineRules {
    using State = activity::PresentationMachine::State;
    using Event = activity::PresentationMachine::Event;
    using Command = activity::PresentationMachine::Command;
    static std::vector<Command> reduce(State& state, Event event) {
        return activity::PresentationMachine::reduce(state, event);
    }
};

class RealmPresentationCoordinator : public std::enable_shared_from_this<RealmPresentationCoordinator> {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Observation = activity::Observation;
    using Observations = std::set<Observation, activity::ObservationOrder>;
    using Identities = std::set<realm_presentation::RealmNotificationIdentity>;
    using Running = activity::RealmActivityPlan::Running;
    using Tokens = activity::RealmActivityPlan::Tokens;
    using Request = schema::RealmPresentationRequest;

    using SendReceipt = std::function<boost::asio::awaitable<void>(Observation)>;

    // The host's activity surface; every function runs on the owner's executor.
    struct ActivitySurface {
        struct Queue {
            bool ready = false;
            std::vector<Request> pending;
            std::set<std::string> finalized;
        };
        std::function<std::vector<Running>()> running;
        std::function<Tokens()> tokens;
        std::function<Queue()> queue;
        std::function<boost::asio::awaitable<std::optional<Request>>(std::string compact,
                                                                     std::optional<std::string> requestID)>
            receive;
        std::function<boost::asio::awaitable<bool>(activity::RealmActivityPlan)> apply;
        std::function<boost::asio::awaitable<void>(std::optional<Bytes>)> registerToken;
        std::function<boost::asio::awaitable<std::set<std::string>>(Identities)> cleanup;
    };

    // `owner`: the executor of the owner (every call comes from it, every task
    // runs on it); `wall` is read for `now`, `monotonic` is slept on.
    static std::shared_ptr<RealmPresentationCoordinator> make(boost::asio::any_io_executor owner,
                                                              SendReceipt sendReceipt, platform::async::Clock& wall,
                                                              platform::async::Clock& monotonic);

    void connect(ActivitySurface surface);
    void stop();
    // Answers the identities that surfaces show after the observation.
    Identities observe(Observations observations, std::vector<Request> pending, std::int64_t now);
    // Returns when the chain of passes it started or joined has ended.
    boost::asio::awaitable<void> reconcile(std::set<std::string> finalized, bool cleanup);
    boost::asio::awaitable<void> refreshActivityToken();
    Identities activityIdentities();

    const activity::PresentationMachine::State& machineState() const noexcept { return machine_.state; }
    bool hasTask(const activity::PresentationMachine::Key& key) const { return machine_.tasks.contains(key); }

    // For the read task: scan, then wait for the admissions in flight.
    boost::asio::awaitable<void> drainAdmissions();
    activity::PresentationMachine::Snapshot takeSnapshot(const ActivitySurface& surface) const;
    static activity::PresentationMachine::event::Scanned scan(activity::PresentationMachine::Snapshot snapshot);
    static Observations activityObservations(const std::vector<Running>& running, std::int64_t now);
    // A push text's bytes: canonical unpadded base64url of at most 16384 bytes, else none.
    static std::optional<Bytes> pushTextBytes(const std::string& text);
    using Completions = std::vector<realm_presentation::RealmNotificationCompletion>;

    struct NotificationAction {
        enum class Case { review, copy, decide, done };
        Case kind = Case::done;
        std::optional<Bytes> requestID;  // review (optional), copy
        bool approve = false;            // decide

        static NotificationAction review(std::optional<Bytes> id) { return {Case::review, std::move(id), false}; }
        static NotificationAction copy(Bytes id) { return {Case::copy, std::move(id), false}; }
        static NotificationAction decide(bool approve) { return {Case::decide, std::nullopt, approve}; }
        static NotificationAction done() { return {Case::done, std::nullopt, false}; }

        bool operator==(const NotificationAction&) const = default;
    };

    // Asks the core to reconcile (may fail): request id texts, kept packets per
    // id text, and a pushed cancellation's bytes.
    using Reconcile = std::function<boost::asio::awaitable<Completions>(
        std::set<std::string>, std::map<std::string, std::vector<Bytes>>, std::optional<Bytes>)>;
    // Hands a request to the app for admission; an empty packet text asks by id alone.
    using Receive = std::function<boost::asio::awaitable<std::optional<schema::RealmPresentationRequest>>(
        std::string packet, std::optional<std::string> id)>;
    using Presented = std::function<boost::asio::awaitable<std::set<realm_presentation::RealmNotificationIdentity>>(
        std::set<std::string> finishedIDs)>;
    using Now = std::function<std::int64_t()>;

    // Runs on the caller's (main) executor; never fails.
    static boost::asio::awaitable<realm_presentation::RealmNotificationUpdate> notificationUpdate(
        realm_presentation::RealmNotificationEvent event, realm_presentation::RealmNotificationSnapshot snapshot,
        Reconcile reconcile, Receive receive, Presented presented, Now now);

    static bool shouldPresentNotification(const realm_presentation::RealmNotificationEvent& event, bool finished,
                                          const std::optional<Bytes>& requestID, const Bytes& digest,
                                          const std::set<realm_presentation::RealmNotificationIdentity>& visible);

    static NotificationAction handleNotificationAction(const realm_presentation::RealmNotificationPayload& payload,
                                                       const std::optional<schema::RealmPresentationRequest>& request,
                                                       const std::optional<Bytes>& requestID,
                                                       std::string_view actionIdentifier,
                                                       std::string_view categoryIdentifier, bool allowsDecision,
                                                       bool verifiedPresentation, bool reviewsUnknown);

    RealmPresentationCoordinator(boost::asio::any_io_executor owner, SendReceipt sendReceipt, platform::async::Clock& wall,
                                 platform::async::Clock& monotonic);

private:
    using Runner = CoreMachineRunner<PresentationMachineRules, activity::PresentationMachine::Key,
                                     activity::PresentationMachine::KeyHash>;

    void send(activity::PresentationMachine::Event event);
    Runner::Effect translate(const activity::PresentationMachine::Command& command,
                             const std::optional<ActivitySurface>& surface);
    std::int64_t now() const { return wall_.nowSeconds(); }

    boost::asio::any_io_executor owner_;
    SendReceipt sendReceipt_;
    platform::async::Clock& wall_;
    platform::async::Clock& monotonic_;
    Runner machine_;
    std::optional<ActivitySurface> surface_;
};

}  // namespace velthor::activity
