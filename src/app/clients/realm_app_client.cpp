/*
 * Turns the app's calls into core requests and in-app announcements, and reduces the end of a
 * decision to a DecisionOutcome. The live client is a set of closures over copies of a RealmAppIO
 * and a RealmAppAnnouncements; the test client uses neither. Settings actions travel through one
 * process-wide slot guarded by a mutex, which the app session fills later, so a client may be
 * built before its receiver exists. Failures of a decision are classified here, while those of
 * snapshot and candidates pass to the caller.
 */
#include "app/clients/realm_app_client.hpp"

#include <mutex>
#include <ostream>
#include <utility>

#include "protocol/approval_selections.hpp"
#include "protocol/decision_failure.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"

// RealmAppClient: the closures the app's features call, live over RealmAppIO
// (realm_app_io.cpp) or inert for tests, and the app's announcements.

namespace velthor::app::clients {

namespace {

namespace op = protocol::realm_operation;

// Takes its arguments by value because the body first runs when the result is awaited, by which
// time the caller's objects may be gone.
asio::awaitable<DecisionOutcome> liveDecide(RealmAppIO io, schema::RealmPresentationRequest request, bool approve,
                                            std::optional<std::int64_t> reuseSeconds,
                                            std::vector<schema::RealmItemSelection> selections) {
    std::exception_ptr failure;
    try {
        // Built inside the try because approvalSelections can throw; the failure then becomes an
        // outcome and nothing has been sent.
        op::Decide decide{
            .requestID = request.requestID,
            .requestDigest = request.digest,
            .approve = approve,
            .reuseSeconds = reuseSeconds,
            .selections = approve ? protocol::approvalSelections(request, selections)
                                  : std::vector<schema::RealmItemSelection>{},
        };
        const auto result = co_await io.requestDecision(std::move(decide));
        if (const auto* failed = std::get_if<protocol::decision_result::Failed>(&result)) {
            co_return DecisionOutcome::failed(failed->reason);
        }
        co_return DecisionOutcome::completed();
    } catch (const schema::RealmRequestError& error) {
        // The same end can arrive as a reply or as this error; both count as completed, so the
        // user sees no failure for a request that already has its decision.
        if (error.kind() == schema::RealmRequestError::Case::decided) {
            co_return DecisionOutcome::completed();
        }
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    co_return DecisionOutcome::failed(decisionFailure(failure));
}

// The mutex guards sink, since installing and announcing may happen on different threads.
struct SinkSlot {
    std::mutex mutex;
    std::function<void(MacNotificationSettingsAction)> sink;
};

SinkSlot& sinkSlot() {
    static SinkSlot slot;
    return slot;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const DecisionOutcome& outcome) {
    switch (outcome.kind()) {
    case DecisionOutcome::Case::failed:
        return out << "failed(" << schema::rawValue(outcome.failure()) << ")";
    case DecisionOutcome::Case::completed:
        return out << "completed";
    case DecisionOutcome::Case::unavailable:
        break;
    }
    return out << "unavailable";
}

// A null pointer gives other. The typed failure is looked for first, so a reason that is already
// exact is not mapped a second time.
schema::RealmDecisionFailure decisionFailure(const std::exception_ptr& error) noexcept {
    if (!error) {
        return schema::RealmDecisionFailure::other;
    }
    if (const auto failure = platform::codeOf<schema::RealmDecisionFailureError>(error)) {
        return *failure;
    }
    return protocol::decisionFailureReason(error);  // the mapping the core answers with, for every other failure
}

// ---- RealmAppClient ----

RealmAppAnnouncements processAnnouncements() {
    // The closure looks the sink up at each call instead of keeping one, so a sink installed later
    // also serves clients made earlier.
    return RealmAppAnnouncements{
        .center = AppNotificationCenter::defaultCenter(),
        .notificationSettings =
            [](MacNotificationSettingsAction action) {
                // The sink is copied under the lock and called after its release. Calling it while
                // locked would deadlock if it announced something or installed another sink, as
                // the mutex is not recursive.
                std::function<void(MacNotificationSettingsAction)> sink;
                {
                    std::lock_guard lock(sinkSlot().mutex);
                    sink = sinkSlot().sink;
                }
                if (sink) {
                    sink(std::move(action));
                }
            },
    };
}

void installNotificationSettingsSink(std::function<void(MacNotificationSettingsAction)> sink) {
    std::lock_guard lock(sinkSlot().mutex);
    sinkSlot().sink = std::move(sink);
}

// The center is dereferenced only when a notice is posted, so it must be set for readinessChanged
// and requestDecided, while decide works with empty announcements.
RealmAppClient RealmAppClient::live(RealmAppIO io, RealmAppAnnouncements announcements) {
    RealmAppClient client;
    client.readinessChanged = [announcements](bool ready, std::optional<std::string> realm) {
        announcements.center->post(RealmAppEvents::modeChanged);
        announcements.notificationSettings(
            notification_settings::RealmChanged{ready ? std::move(realm) : std::nullopt});
    };
    client.requestDecided = [announcements](Bytes requestID) {
        announcements.center->post(RealmAppEvents::requestDecided, requestID);
    };
    // This lambda is itself a coroutine: nothing is announced until the result is awaited, and the
    // closure must live until then. It never suspends between the two actions.
    client.refreshNotifications = [announcements](std::optional<std::string> realm,
                                                  bool prompt) -> asio::awaitable<void> {
        announcements.notificationSettings(notification_settings::RealmChanged{std::move(realm)});
        if (prompt) {
            announcements.notificationSettings(notification_settings::PromptForSetup{});
        } else {
            announcements.notificationSettings(notification_settings::Refresh{});
        }
        co_return;
    };
    client.snapshot = [io] { return io.loadRealmSnapshot(); };
    client.candidates = [io] { return io.requestCandidates(); };
    client.activate = [io] { return io.activate(); };
    // Passes a copy of io into the coroutine, unlike the three closures above, whose running
    // requests refer to the io held in the closure and so need the client alive.
    client.decide = [io](schema::RealmPresentationRequest request, bool approve,
                         std::optional<std::int64_t> reuseSeconds, std::vector<schema::RealmItemSelection> selections) {
        return liveDecide(io, std::move(request), approve, reuseSeconds, std::move(selections));
    };
    return client;
}

RealmAppClient RealmAppClient::liveValue() { return live(RealmAppIO::live(), processAnnouncements()); }

RealmAppClient RealmAppClient::testValue() {
    RealmAppClient client;
    client.readinessChanged = [](bool, std::optional<std::string>) {};
    client.requestDecided = [](Bytes) {};
    client.refreshNotifications = [](std::optional<std::string>, bool) -> asio::awaitable<void> { co_return; };
    // Without co_return this is a plain function, so the error is thrown by the call itself,
    // before there is anything to await. The candidates closure below behaves the same way.
    client.snapshot = []() -> asio::awaitable<schema::RealmSnapshot> { throw schema::RealmRequestError::unavailable(); };
    client.candidates = []() -> asio::awaitable<std::vector<schema::RealmItemCandidate>> {
        throw schema::RealmRequestError::unavailable();
    };
    client.activate = []() -> asio::awaitable<void> { co_return; };
    client.decide = [](schema::RealmPresentationRequest, bool, std::optional<std::int64_t>,
                       std::vector<schema::RealmItemSelection>) -> asio::awaitable<DecisionOutcome> {
        co_return DecisionOutcome::unavailable();
    };
    return client;
}

}  // namespace velthor::app::clients
