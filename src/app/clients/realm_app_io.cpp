/*
 * Encodes the app's requests, sends them to the core as role ui and reads each reply as JSON, as
 * text or not at all. The helpers are layered: send does the transfer, ask and askText add the
 * reading, sendUnanswered absorbs the documented failures, and the RealmAppIO members choose
 * operation and timeout. A snapshot load puts a bounded core start before its pages and reports a
 * core found unavailable. Start and report run through hooks in one process-wide slot under a
 * mutex; with no hook installed they do nothing.
 */
#include "app/clients/realm_app_client.hpp"
#include "app/clients/core_call_failures.hpp"

#include <mutex>
#include <utility>

#include "enrollment/enrollment_connection.hpp"
#include "base/secret_bytes.hpp"
#include "base/utf8.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"
#include "platform/bundle.hpp"
#include "schema/json_codec.hpp"

// RealmAppIO: the app's requests to the core over its IPC connection, and the
// paged load of a snapshot. The client built on it is in realm_app_client.cpp.

namespace velthor::app::clients {

namespace {

using protocol::MacRealmRequest;
namespace op = protocol::realm_operation;

// The common path of the core requests here. io is held by reference until the reply arrives, so
// the RealmAppIO must outlive the request.
asio::awaitable<Bytes> send(const RealmAppIO& io, MacRealmRequest::Operation operation,
                            std::chrono::seconds timeout) {
    Bytes request = MacRealmRequest(std::move(operation)).encoded();
    co_return co_await io.perform(std::move(request), timeout, protocol::MacCoreClientRole::ui);
}

// A request whose caller cannot tell success from failure: a failure ends
// here, logged by type and code; a cancellation goes on to the caller.
asio::awaitable<void> sendUnanswered(const RealmAppIO& io, MacRealmRequest::Operation operation,
                                     std::string_view what) {
    // The empty Bytes takes the place of a reply after a failure. The result is dropped either
    // way, which is why the caller cannot tell the two apart.
    auto sending = platform::recoverFromAsync<CoreCallErrors>(coreCallLog(), what, Bytes(),
                                                              send(io, std::move(operation), RealmAppIO::requestTimeout));
    co_await std::move(sending);
}

// A reply that does not decode throws to the caller just as a failed transfer does.
template <class Reply>
asio::awaitable<Reply> ask(const RealmAppIO& io, MacRealmRequest::Operation operation,
                           std::chrono::seconds timeout = RealmAppIO::requestTimeout) {
    Bytes reply = co_await send(io, std::move(operation), timeout);
    co_return schema::decodeJsonData<Reply>(reply);
}

// publicKey and enrollApprover: the reply bytes as UTF-8 text, repaired, not
// refused, and not trimmed.
asio::awaitable<std::string> askText(const RealmAppIO& io, MacRealmRequest::Operation operation,
                                     std::chrono::seconds timeout) {
    const Bytes reply = co_await send(io, std::move(operation), timeout);
    co_return base::replacingInvalidUtf8(base::asText(reply));
}

// The pages of one load, each its own request with its own timeout; see the
// header.
asio::awaitable<schema::RealmSnapshot> readPages(const RealmAppIO& io) {
    // Raw bytes are joined and decoded only after the last page, because a page may end in the
    // middle of a JSON value.
    Bytes joined;
    MacRealmRequest::Operation operation = op::Snapshot{};
    for (std::size_t pages = 1;; ++pages) {
        // pages is the number of the page about to be asked for, starting at 1, so exactly
        // maximumLoadPages requests can go out and the one after them is refused before it is
        // sent.
        if (pages > RealmAppIO::maximumLoadPages) {
            throw RealmSnapshotLoadError(RealmSnapshotLoadErrorCode::tooManyPages);
        }
        auto page = co_await ask<protocol::MacRealmSnapshotPage>(io, std::move(operation));
        // Compares with the room left: joined never exceeds the limit, so the subtraction cannot
        // wrap. The limit is 134217728 bytes; with 134217000 gathered, a page of 728 still fits
        // and one of 729 throws before being added.
        if (page.payload.size() > RealmAppIO::maximumLoadBytes - joined.size()) {
            throw RealmSnapshotLoadError(RealmSnapshotLoadErrorCode::tooLarge);
        }
        joined.insert(joined.end(), page.payload.begin(), page.payload.end());
        if (!page.next) {
            break;
        }
        // operation was moved into the request above, so it must be given a new value before the
        // next turn.
        operation = op::SnapshotPage{*page.next};
    }
    co_return schema::decodeJsonData<schema::RealmSnapshot>(joined);
}

}  // namespace

const char* errorText(RealmSnapshotLoadErrorCode code) noexcept {
    switch (code) {
    case RealmSnapshotLoadErrorCode::tooManyPages:
        return "The snapshot has more pages than one load takes.";
    case RealmSnapshotLoadErrorCode::tooLarge:
        break;
    }
    return "The snapshot is larger than one load takes.";
}

namespace {
// Declared ahead because loadRealmSnapshot awaits it, while its definition needs the slot further
// down.
asio::awaitable<void> processCoreUnreachable();
}  // namespace

// ---- RealmAppIO ----

asio::awaitable<schema::RealmSnapshot> RealmAppIO::loadRealmSnapshot() const {
    // Captures a copy of the RealmAppIO, so the start closure owns the function it calls.
    auto start = [io = *this] { return io.ensureCoreStarted(); };
    try {
        // A start that fails or times out leaves the function here, so the unreachable hook below
        // runs only for failures met while reading pages.
        co_await platform::async::withTimeout(*clock, coreStartTimeout, std::move(start));
    } catch (const platform::async::DeadlineExceeded&) {
        // The same failure as a single request that runs out of time.
        protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::deadline);
    }
    // Keeps the error past the handler, because C++ does not allow co_await inside a catch block
    // and the hook has to be awaited.
    std::exception_ptr failure;
    try {
        co_return co_await readPages(*this);
    } catch (const protocol::MacCoreIPCError& error) {
        // Other codes, such as deadline, do not show that the core is gone, so they leave at once
        // without the hook.
        if (error.code() != protocol::MacCoreIPCErrorCode::unavailable) throw;
        failure = std::current_exception();
    }
    // The core is not running: the next load's start looks at it again.
    co_await processCoreUnreachable();
    // The caller gets the original error once the hook has finished; if the hook itself throws,
    // its error is the one that leaves.
    std::rethrow_exception(failure);
}

asio::awaitable<void> RealmAppIO::activate() const {
    MacRealmRequest::Operation operation = op::Activate{};
    co_await sendUnanswered(*this, std::move(operation), "activate");
}

asio::awaitable<protocol::MacRealmRequestReceipt> RealmAppIO::receive(std::optional<Bytes> packet,
                                                                std::optional<Bytes> requestID) const {
    if (!requestID) {
        co_return protocol::request_receipt::Unavailable{};
    }
    // Copies the id here because the packet case below still needs it and moves it into Receive.
    MacRealmRequest::Operation operation = op::ReceiveByID{*requestID};
    if (packet) {
        operation = op::Receive{std::move(*packet), std::move(*requestID)};
    }
    co_return co_await ask<protocol::MacRealmRequestReceipt>(*this, std::move(operation));
}

// Not a coroutine: it hands on the awaitable of ask, which still refers to this object, so the
// object must live until the reply is in.
asio::awaitable<std::vector<schema::RealmItemCandidate>> RealmAppIO::requestCandidates() const {
    return ask<std::vector<schema::RealmItemCandidate>>(*this, op::ItemCandidates{});
}

asio::awaitable<protocol::MacRealmDecisionResult> RealmAppIO::requestDecision(op::Decide decide) const {
    return ask<protocol::MacRealmDecisionResult>(*this, std::move(decide), decideTimeout);
}

// environment is a reference read when the coroutine first runs, so it must stay alive until the
// result is awaited.
asio::awaitable<void> RealmAppIO::registerPush(Bytes token, const APNSEnvironmentClient& environment) const {
    const APNSEnvironment current = environment.current();
    MacRealmRequest::Operation operation = op::RegisterPush{std::move(token), std::string(rawValue(current))};
    co_await send(*this, std::move(operation), requestTimeout);
}

asio::awaitable<void> RealmAppIO::refreshPush() const {
    MacRealmRequest::Operation operation = op::RefreshPush{};
    co_await sendUnanswered(*this, std::move(operation), "refreshPush");
}

asio::awaitable<protocol::RealmPushStatus> RealmAppIO::requestPushStatus() const {
    return ask<protocol::RealmPushStatus>(*this, op::PushStatus{});
}

asio::awaitable<std::vector<realm_presentation::RealmNotificationCompletion>> RealmAppIO::requestReconcile(
    op::ReconcileNotifications reconcile) const {
    return ask<std::vector<realm_presentation::RealmNotificationCompletion>>(*this, std::move(reconcile));
}

asio::awaitable<std::vector<realm_presentation::RealmNotificationCompletion>> RealmAppIO::reconcileNotifications(
    std::set<std::string> requestIDs, std::map<std::string, std::vector<Bytes>> originals,
    std::optional<Bytes> cancellation) const {
    return requestReconcile(op::ReconcileNotifications{std::move(requestIDs), std::move(originals),
                                                       std::move(cancellation)});
}

asio::awaitable<void> RealmAppIO::configure(Bytes enrollment, std::optional<protocol::MacRealmRootItem> rootItem) const {
    MacRealmRequest::Operation operation = op::Configure{std::move(enrollment), std::move(rootItem)};
    co_await send(*this, std::move(operation), requestTimeout);
}

// The 60 s cover the request alone; the start awaited before it has no bound here, unlike in
// loadRealmSnapshot.
asio::awaitable<std::string> RealmAppIO::publicKey() const {
    co_await ensureCoreStarted();
    MacRealmRequest::Operation operation = op::PublicKey{};
    co_return co_await askText(*this, std::move(operation), requestTimeout);
}

asio::awaitable<std::string> RealmAppIO::enrollApprover(std::string devicePublicKey,
                                                        std::vector<std::string> roles) const {
    co_await ensureCoreStarted();
    MacRealmRequest::Operation operation = op::EnrollApprover{std::move(devicePublicKey), std::move(roles)};
    co_return co_await askText(*this, std::move(operation), enrollApproverTimeout);
}

asio::awaitable<void> RealmAppIO::enrollMac(std::string vaultID, std::string itemTitle, EnrollRealm enrollRealm) const {
    std::string key = co_await publicKey();
    // Title and vault are copied into this call because the root item below needs them again.
    // enrollRealm stays in this coroutine's frame, so its closure is alive while the enrollment
    // runs.
    auto issue = enrollRealm(std::move(key), vaultID, itemTitle, true);
    const std::string enrollment = co_await std::move(issue);
    Bytes document(enrollment.begin(), enrollment.end());
    protocol::MacRealmRootItem rootItem{std::move(itemTitle), std::move(vaultID)};
    co_await configure(std::move(document), std::move(rootItem));
}

asio::awaitable<void> RealmAppIO::importToken(std::string token, protocol::ServiceAccountTokenClient tokens) {
    base::SecretBytes bytes(token);
    // Wiped before the await, so the plain text does not stay in this parameter while the
    // replacement is pending.
    base::secureWipe(token);
    co_await tokens.replace(std::move(bytes));
}

asio::awaitable<void> RealmAppIO::removeToken(protocol::ServiceAccountTokenClient tokens) {
    co_await tokens.remove();
}

EnrollRealm RealmAppIO::liveEnrollRealm() {
    return [](std::string devicePublicKey, std::string vaultID, std::string itemTitle,
              bool canApprove) -> asio::awaitable<std::string> {
        // A local of the coroutine, so the connection lives until the enrollment awaited below has
        // ended. The program is looked up anew for each enrollment.
        const enrollment::MacEnrollmentConnection connection(
            platform::Bundle::current().executable(platform::BundleExecutable::enrollment));
        auto issue = connection.enrollRealm(std::move(devicePublicKey), std::move(vaultID), std::move(itemTitle),
                                            canApprove);
        co_return co_await std::move(issue);
    };
}

namespace {

// One mutex guards both hooks; either may be empty, which makes its step a no-op.
struct CoreStartSlot {
    std::mutex mutex;
    std::function<asio::awaitable<void>()> start;
    std::function<asio::awaitable<void>()> unreachable;
};

CoreStartSlot& coreStartSlot() {
    static CoreStartSlot slot;
    return slot;
}

// Runs the installed function of the slot's member, when there is one.
asio::awaitable<void> runInstalled(std::function<asio::awaitable<void>()> CoreStartSlot::*member) {
    // The hook is copied under the lock and awaited after its release, as a lock held across a
    // suspension would block others and might be released on another thread. The copy also keeps
    // the closure alive while it runs, even if another is installed meanwhile.
    std::function<asio::awaitable<void>()> installed;
    {
        std::lock_guard lock(coreStartSlot().mutex);
        installed = coreStartSlot().*member;
    }
    if (installed) {
        co_await installed();
    }
}

asio::awaitable<void> processCoreStart() { return runInstalled(&CoreStartSlot::start); }

asio::awaitable<void> processCoreUnreachable() { return runInstalled(&CoreStartSlot::unreachable); }

}  // namespace

// Takes effect from the next start; one already running keeps the copy it took.
void installCoreStart(std::function<asio::awaitable<void>()> start) {
    std::lock_guard lock(coreStartSlot().mutex);
    coreStartSlot().start = std::move(start);
}

void installCoreUnreachable(std::function<asio::awaitable<void>()> unreachable) {
    std::lock_guard lock(coreStartSlot().mutex);
    coreStartSlot().unreachable = std::move(unreachable);
}

// Stores the function that reads the slot, not the hook now in it, so a RealmAppIO made before
// installCoreStart still uses what is installed later.
RealmAppIO RealmAppIO::live() {
    return RealmAppIO{
        .perform = liveCorePerform(),
        .ensureCoreStarted = processCoreStart,
        .clock = std::make_shared<platform::async::ContinuousClock>(),
    };
}

}  // namespace velthor::app::clients
