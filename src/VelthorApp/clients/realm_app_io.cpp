/*
 * Encodes each operation, hands the bytes to the io's perform and, where an answer is needed,
 * decodes the reply as JSON. Single requests go through send or ask once; the snapshot load
 * repeats ask page by page under one overall deadline, after starting the core. That start is a
 * function in one process-wide slot, which installCoreStart fills and a live io looks up at each
 * load, so it may be installed after live() was called.
 */
#include "VelthorApp/clients/realm_app_client.hpp"

#include <mutex>
#include <utility>

#include "platform/async/continuation.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"
#include "schema/json_codec.hpp"

// RealmAppIO: the app's requests to the core over its IPC connection, and the
// paged load of a snapshot. The client built on it is in realm_app_client.cpp.

namespace velthor::app {

namespace {

using ipc::MacRealmRequest;
namespace op = ipc::realm_operation;

// Every request in this file passes through here, so all go out in the ui role. io is held by
// reference and must outlive the returned awaitable.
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
    co_await io.ensureCoreStarted();
    Bytes joined;
    MacRealmRequest::Operation operation = op::Snapshot{};
    for (std::size_t pages = 1;; ++pages) {
        // Checked before the request, so no more than maximumLoadPages pages are fetched: with a
        // limit of 3, a third page that names a next one makes the load fail.
        if (pages > RealmAppIO::maximumLoadPages) {
            throw RealmSnapshotLoadError(RealmSnapshotLoadErrorCode::tooManyPages);
        }
        auto page = co_await ask<ipc::MacRealmSnapshotPage>(io, std::move(operation));
        // The subtraction cannot wrap, because bytes are appended only after this test and joined
        // so never exceeds the limit. With a limit of 10 and 7 bytes joined, a page of 3 fits and
        // one of 4 is refused.
        if (page.payload.size() > RealmAppIO::maximumLoadBytes - joined.size()) {
            throw RealmSnapshotLoadError(RealmSnapshotLoadErrorCode::tooLarge);
        }
        joined.insert(joined.end(), page.payload.begin(), page.payload.end());
        if (!page.next) {
            break;
        }
        // The old value was moved into the last request, so operation needs a new one before the
        // next round.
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

// ---- RealmAppIO ----

asio::awaitable<schema::RealmSnapshot> RealmAppIO::loadRealmSnapshot() const {
    // The deadline covers the core start and the pages together, on top of each request's own
    // timeout. readPages keeps its own copy of the io in its frame.
    auto pages = [io = *this] { return readPages(io); };
    try {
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
        // Cancellation must still reach the caller, or a cancelled task would carry on as if
        // activation had ended normally.
        throw;
    } catch (...) {
        // Dropped: the caller cannot tell success from failure.
    }
}

// Without a request ID nothing is sent, even if there is a packet, and the result is Unavailable.
// An ID alone becomes ReceiveByID, an ID with a packet Receive.
asio::awaitable<ipc::MacRealmRequestReceipt> RealmAppIO::receive(std::optional<Bytes> packet,
                                                                std::optional<Bytes> requestID) const {
    if (!requestID) {
        co_return ipc::request_receipt::Unavailable{};
    }
    // The ID is copied, not moved, because the packet case below still needs it.
    MacRealmRequest::Operation operation = op::ReceiveByID{*requestID};
    if (packet) {
        operation = op::Receive{std::move(*packet), std::move(*requestID)};
    }
    co_return co_await ask<ipc::MacRealmRequestReceipt>(*this, std::move(operation));
}

asio::awaitable<std::vector<schema::RealmItemCandidate>> RealmAppIO::requestCandidates() const {
    return ask<std::vector<schema::RealmItemCandidate>>(*this, op::ItemCandidates{});
}

asio::awaitable<ipc::MacRealmDecisionResult> RealmAppIO::requestDecision(op::Decide decide) const {
    return ask<ipc::MacRealmDecisionResult>(*this, std::move(decide), decideTimeout);
}

asio::awaitable<void> RealmAppIO::registerPush(Bytes token, const APNSEnvironmentClient& environment) const {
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

namespace {

struct CoreStartSlot {
    std::mutex mutex;
    std::function<asio::awaitable<void>()> start;
};

CoreStartSlot& coreStartSlot() {
    static CoreStartSlot slot;
    return slot;
}

asio::awaitable<void> processCoreStart() {
    std::function<asio::awaitable<void>()> start;
    {
        // The function is copied under the lock and awaited after its release, so the mutex is not
        // held across a suspension. The copy also keeps the closure alive if installCoreStart
        // replaces it meanwhile.
        std::lock_guard lock(coreStartSlot().mutex);
        start = coreStartSlot().start;
    }
    // With nothing installed the start counts as done and the load goes on.
    if (start) {
        co_await start();
    }
}

}  // namespace

void installCoreStart(std::function<asio::awaitable<void>()> start) {
    std::lock_guard lock(coreStartSlot().mutex);
    coreStartSlot().start = std::move(start);
}

RealmAppIO RealmAppIO::live() {
    return RealmAppIO{
        .perform = liveCorePerform(),
        .ensureCoreStarted = processCoreStart,
        .clock = std::make_shared<platform::async::ContinuousClock>(),
    };
}

}  // namespace velthor::app
