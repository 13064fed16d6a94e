/*
 * Carries the app's requests to the core: an operation is encoded, sent through
 * RealmAppIO::perform in the ui role, and its JSON reply decoded where one is expected.
 * RealmAppClient::live wraps the RealmAppIO calls in closures and adds the announcements to the
 * notification center and the settings sink. A snapshot is collected page by page under one
 * deadline. A decision reports its failures as an outcome instead of throwing them, while activate
 * and refreshPush drop all but cancellation. The settings sink is shared by the whole process and
 * guarded by a mutex.
 */
#include "VelthorApp/clients/realm_app_client.hpp"

#include <mutex>
#include <ostream>
#include <utility>

#include "VelthorCore/realm_request_projection.hpp"
#include "VelthorRuntime/realm_request_dispatcher.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app {

namespace {

using ipc::MacRealmRequest;
namespace op = ipc::realm_operation;

// Holds io by reference across the wait, so the caller's RealmAppIO must outlive the awaitable.
asio::awaitable<Bytes> send(const RealmAppIO& io, MacRealmRequest::Operation operation,
                            std::chrono::seconds timeout) {
    Bytes request = MacRealmRequest(std::move(operation)).encoded();
    co_return co_await io.perform(std::move(request), timeout, ipc::MacCoreClientRole::ui);
}

template <class Reply>
asio::awaitable<Reply> ask(const RealmAppIO& io, MacRealmRequest::Operation operation,
                           std::chrono::seconds timeout = RealmAppIO::requestTimeout) {
    Bytes reply = co_await send(io, std::move(operation), timeout);
    co_return schema::decodeJsonData<Reply>(reply);
}

// The pages of one load after the core has started; see the header.
asio::awaitable<schema::RealmSnapshot> readPages(RealmAppIO io) {
    // Runs inside the load's deadline, so a slow start uses up time meant for the pages.
    co_await io.ensureCoreStarted();
    Bytes joined;
    MacRealmRequest::Operation operation = op::Snapshot{};
    for (std::size_t pages = 1;; ++pages) {
        // Checked before the request goes out: exactly maximumLoadPages requests are possible, and
        // the one after them throws instead of being sent.
        if (pages > RealmAppIO::maximumLoadPages) {
            throw RealmSnapshotLoadError(RealmSnapshotLoadErrorCode::tooManyPages);
        }
        auto page = co_await ask<ipc::MacRealmSnapshotPage>(io, std::move(operation));
        // Subtracts instead of adding so that the sum cannot overflow; joined never exceeds the
        // limit, so the difference cannot wrap either. With a limit of 10 and 7 bytes joined, a
        // page of 3 fits and a page of 4 throws.
        if (page.payload.size() > RealmAppIO::maximumLoadBytes - joined.size()) {
            throw RealmSnapshotLoadError(RealmSnapshotLoadErrorCode::tooLarge);
        }
        joined.insert(joined.end(), page.payload.begin(), page.payload.end());
        // The missing cursor ends the load, not an empty payload: an empty page with a cursor is
        // followed like any other.
        if (!page.next) {
            break;
        }
        operation = op::SnapshotPage{*page.next};
    }
    // Decoded only after joining, since a page may end in the middle of a JSON token.
    co_return schema::decodeJsonData<schema::RealmSnapshot>(joined);
}

asio::awaitable<DecisionOutcome> liveDecide(RealmAppIO io, schema::RealmPresentationRequest request, bool approve,
                                            std::optional<std::int64_t> reuseSeconds,
                                            std::vector<schema::RealmItemSelection> selections) {
    std::exception_ptr failure;
    try {
        // Built inside the try: selections that do not fit the request throw here, before anything
        // is sent, and become a failed outcome. A rejection skips that check and sends an empty
        // list, whatever was given.
        op::Decide decide{
            .requestID = request.requestID,
            .requestDigest = request.digest,
            .approve = approve,
            .reuseSeconds = reuseSeconds,
            .selections = approve ? core::approvalSelections(request, selections)
                                  : std::vector<schema::RealmItemSelection>{},
        };
        const auto result = co_await io.requestDecision(std::move(decide));
        // Just this alternative carries a reason. The others, among them alreadyDecided, mean that
        // the request is settled and count as completed.
        if (const auto* failed = std::get_if<ipc::decision_result::Failed>(&result)) {
            co_return DecisionOutcome::failed(failed->reason);
        }
        co_return DecisionOutcome::completed();
    } catch (const schema::RealmRequestError& error) {
        // The same case arriving as an exception: the request is already decided, so there is
        // nothing left to retry.
        if (error.kind() == schema::RealmRequestError::Case::decided) {
            co_return DecisionOutcome::completed();
        }
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    co_return DecisionOutcome::failed(decisionFailure(failure));
}

struct SinkSlot {
    std::mutex mutex;
    std::function<void(MacNotificationSettingsAction)> sink;
};

SinkSlot& sinkSlot() {
    // Created on first use, which the language makes thread-safe; the mutex then guards each read
    // and write of the sink.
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

schema::RealmDecisionFailure decisionFailure(const std::exception_ptr& error) noexcept {
    // Rethrowing a null exception_ptr is undefined, so it is answered before the try.
    if (!error) {
        return schema::RealmDecisionFailure::other;
    }
    try {
        std::rethrow_exception(error);
    } catch (const schema::RealmDecisionFailureError& failure) {
        // An error that already names its decision failure keeps it, ahead of the general mapping
        // below.
        return failure.failure();
    } catch (...) {  // the core's mapping of every other failure
    }
    return runtime::decisionFailureReason(error);
}

const char* errorText(RealmSnapshotLoadErrorCode code) noexcept {
    switch (code) {
    case RealmSnapshotLoadErrorCode::tooManyPages:
        return "The snapshot has more pages than one load takes.";
    case RealmSnapshotLoadErrorCode::tooLarge:
        break;
    }
    return "The snapshot is larger than one load takes.";
}

// ---- RealmAppIO ----

asio::awaitable<schema::RealmSnapshot> RealmAppIO::loadRealmSnapshot() const {
    // readPages takes its io by value, so the page requests run on a copy in the coroutine's own
    // frame.
    auto pages = [io = *this] { return readPages(io); };
    try {
        // One deadline covers the core start and all pages, on top of the timeout of each request.
        co_return co_await platform::async::withTimeout(*clock, loadDeadline, std::move(pages));
    } catch (const platform::async::DeadlineExceeded&) {
        // The same failure as a single request that runs out of time.
        ipc::throwMacCoreIPCError(ipc::MacCoreIPCErrorCode::deadline);
    }
}

asio::awaitable<void> RealmAppIO::activate() const {
    MacRealmRequest::Operation operation = op::Activate{};
    try {
        co_await send(*this, std::move(operation), requestTimeout);
    } catch (const platform::async::TaskCancelled&) {
        // Cancellation must reach the caller, or a cancelled task would carry on as if the call
        // had finished.
        throw;
    } catch (...) {
        // Dropped: the caller cannot tell success from failure.
    }
}

asio::awaitable<ipc::MacRealmRequestReceipt> RealmAppIO::receive(std::optional<Bytes> packet,
                                                                std::optional<Bytes> requestID) const {
    // Without an id nothing is sent, even when a packet is there.
    if (!requestID) {
        co_return ipc::request_receipt::Unavailable{};
    }
    // Copies the id, because the packet branch below still needs it to move from.
    MacRealmRequest::Operation operation = op::ReceiveByID{*requestID};
    if (packet) {
        operation = op::Receive{std::move(*packet), std::move(*requestID)};
    }
    co_return co_await ask<ipc::MacRealmRequestReceipt>(*this, std::move(operation));
}

asio::awaitable<std::vector<schema::RealmItemCandidate>> RealmAppIO::requestCandidates() const {
    // Not a coroutine itself: the awaitable refers to this object, which must stay alive until it
    // finishes.
    return ask<std::vector<schema::RealmItemCandidate>>(*this, op::ItemCandidates{});
}

asio::awaitable<ipc::MacRealmDecisionResult> RealmAppIO::requestDecision(op::Decide decide) const {
    return ask<ipc::MacRealmDecisionResult>(*this, std::move(decide), decideTimeout);
}

asio::awaitable<void> RealmAppIO::registerPush(Bytes token, const APNSEnvironmentClient& environment) const {
    // Read before anything is sent, so an environment error reaches the caller with no request
    // made. Send errors also pass through, unlike in refreshPush.
    const APNSEnvironment current = environment.current();
    MacRealmRequest::Operation operation = op::RegisterPush{std::move(token), std::string(rawValue(current))};
    co_await send(*this, std::move(operation), requestTimeout);
}

asio::awaitable<void> RealmAppIO::refreshPush() const {
    MacRealmRequest::Operation operation = op::RefreshPush{};
    try {
        co_await send(*this, std::move(operation), requestTimeout);
    } catch (const platform::async::TaskCancelled&) {
        throw;
    } catch (...) {
        // Dropped, as for activate.
    }
}

RealmAppIO RealmAppIO::live() {
    return RealmAppIO{
        .perform = liveCorePerform(),
        .ensureCoreStarted = []() -> asio::awaitable<void> { co_return; },
        .clock = std::make_shared<platform::async::ContinuousClock>(),
    };
}

// ---- RealmAppClient ----

RealmAppAnnouncements processAnnouncements() {
    return RealmAppAnnouncements{
        .center = AppNotificationCenter::defaultCenter(),
        .notificationSettings =
            [](MacNotificationSettingsAction action) {
                std::function<void(MacNotificationSettingsAction)> sink;
                {
                    // Copies the sink under the lock and calls it outside, so a sink may install
                    // another one without deadlocking. Until one is installed, actions are
                    // dropped.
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

RealmAppClient RealmAppClient::live(RealmAppIO io, RealmAppAnnouncements announcements) {
    RealmAppClient client;
    // The realm is passed on only when ready; otherwise the settings get no realm, even if the
    // caller named one.
    client.readinessChanged = [announcements](bool ready, std::optional<std::string> realm) {
        announcements.center->post(RealmAppEvents::modeChanged);
        announcements.notificationSettings(
            notification_settings::RealmChanged{ready ? std::move(realm) : std::nullopt});
    };
    client.requestDecided = [announcements](Bytes requestID) {
        announcements.center->post(RealmAppEvents::requestDecided, requestID);
    };
    // A coroutine lambda reads its captures through the closure, so the client must outlive the
    // awaitable. The realm change is sent ahead of the prompt or refresh.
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
    client.decide = [io](schema::RealmPresentationRequest request, bool approve,
                         std::optional<std::int64_t> reuseSeconds, std::vector<schema::RealmItemSelection> selections) {
        return liveDecide(io, std::move(request), approve, reuseSeconds, std::move(selections));
    };
    return client;
}

RealmAppClient RealmAppClient::liveValue() { return live(RealmAppIO::live(), processAnnouncements()); }

// Announcements and activate do nothing, decide gives the unavailable outcome, and the two reads
// fail.
RealmAppClient RealmAppClient::testValue() {
    RealmAppClient client;
    client.readinessChanged = [](bool, std::optional<std::string>) {};
    client.requestDecided = [](Bytes) {};
    client.refreshNotifications = [](std::optional<std::string>, bool) -> asio::awaitable<void> { co_return; };
    // Has no co_ keyword and so is a plain function: it throws when called, not when awaited. The
    // same holds for candidates.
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

}  // namespace velthor::app
