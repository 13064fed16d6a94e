/*
 * Finds the notification records that no longer need to be shown, because their request has
 * expired or a matching cancellation exists. Each record is checked in its own child task: its
 * packet comes from the record or from a recover function, is opened and compared with the
 * record's id, and the resulting request is then checked for a cancellation, first among saved
 * packets and then by a fetch. Expected failures on the way count as no answer, so a record is
 * reported only on positive evidence. The recover function built at the end looks in local storage
 * before it fetches.
 */
#include "realm_presentation/notification_catch_up.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "platform/async/task_group.hpp"
#include "identity/approval_request.hpp"
#include "realm_presentation/realm_log.hpp"

namespace velthor::realm_presentation {

using identity::VelthorIdentity::realmPushToken;

namespace asio = boost::asio;
namespace async = platform::async;
using identity::RealmCancellation;
using identity::VerifiedRealmRequest;

namespace {

constexpr std::size_t kRequestIDBytes = 32;
using Saved = std::vector<Bytes>;

// Gives none both for a packet that fails its checks and for one that opens but cancels another
// request, so callers can simply try the next packet.
std::optional<RealmCancellation> openMatching(const RealmNotificationCatchUp::Open& open, const Bytes& packet,
                                              const VerifiedRealmRequest& request) {
    return platform::recoverFrom<RealmCheckErrors>(
        realmLog(), "catch-up cancellation packet", std::optional<RealmCancellation>(),
        [&]() -> std::optional<RealmCancellation> {
            RealmCancellation cancellation = open(packet);
            if (cancellation.matches(request)) {
                return cancellation;
            }
            return std::nullopt;
        });
}

std::optional<VerifiedRealmRequest> openRequestFor(const RealmNotificationCatchUp::OpenRequest& openRequest,
                                                   const Bytes& packet, const Bytes& requestID) {
    return platform::recoverFrom<RealmCheckErrors>(realmLog(), "catch-up request packet",
                                                   std::optional<VerifiedRealmRequest>(),
                                                   [&]() -> std::optional<VerifiedRealmRequest> {
                                                       VerifiedRealmRequest request = openRequest(packet);
                                                       // A packet can be valid and still belong to another
                                                       // request; without this comparison its cancellation
                                                       // would be credited to the wrong record.
                                                       if (request.input.requestID == requestID) {
                                                           return request;
                                                       }
                                                       return std::nullopt;
                                                   });
}

// Awaits a function that should not fail; a failure counts as no answer, a
// cancellation ends the caller.
template <class Function>
asio::awaitable<std::optional<Bytes>> askQuietly(const Function& function, Bytes requestID) {
    // The function is held by reference while the fetch is suspended, so callers must keep it
    // alive until the await ends.
    auto asked = platform::recoverFromAsync<RealmServiceErrors>(realmLog(), "catch-up fetch", std::optional<Bytes>(),
                                                                function(std::move(requestID)));
    co_return co_await std::move(asked);
}

}  // namespace

// Takes the request and the packets by value because the coroutine uses them after suspending. It
// also reads its members then, so the object itself must outlive the call.
asio::awaitable<std::optional<RealmCancellation>> RealmNotificationCatchUp::cancellation(
    VerifiedRealmRequest request, std::vector<Bytes> saved) const {
    for (const auto& packet : saved) {
        if (auto found = openMatching(open_, packet, request)) {
            co_return found;
        }
    }
    // The saved packets are checked even for a cancelled task; only the fetch is skipped.
    if (co_await async::isCancelled()) {
        co_return std::nullopt;
    }
    const auto fetched = co_await askQuietly(fetch_, request.input.requestID);
    if (!fetched) {
        co_return std::nullopt;
    }
    co_return openMatching(open_, *fetched, request);
}

asio::awaitable<std::vector<std::string>> RealmNotificationCatchUp::obsolete(std::vector<RealmNotificationRecord> records,
                                                                            std::int64_t now, OpenRequest openRequest,
                                                                            Recover recover) const {
    async::TaskGroup<std::optional<std::string>> group(co_await asio::this_coro::executor);
    for (auto& record : records) {
        // Each child carries its own copy of this object and of the functions, so none depends on
        // the caller's.
        group.spawn([catchUp = *this, record = std::move(record), now, openRequest,
                     recover]() -> asio::awaitable<std::optional<std::string>> {
            // Without a usable id a record is never reported, not even when it has expired.
            if (!record.requestID) {
                co_return std::nullopt;
            }
            // A text that cannot be decoded becomes an empty value, which the length check below
            // turns away together with ids of a wrong size.
            const Bytes requestID = platform::recoverFrom<RealmCheckErrors>(
                realmLog(), "catch-up record id", Bytes(), [&] { return realmPushToken(*record.requestID); });
            if (requestID.size() != kRequestIDBytes) {
                co_return std::nullopt;
            }
            // The expiry second itself counts as expired: with expiresAt 100, now 99 goes on and
            // now 100 is reported. Checking this first spares expired records any fetch.
            if (record.expiresAt && now >= *record.expiresAt) {
                co_return record.identifier;
            }
            // Plain statements around each co_await: GCC 12 mishandles temporaries of
            // conditional expressions and conditions that contain one.
            std::optional<Bytes> packet;
            if (record.isIDOnly) {
                packet = co_await askQuietly(recover, requestID);
            } else {
                packet = record.packet;
            }
            if (!packet) {
                co_return std::nullopt;
            }
            auto request = openRequestFor(openRequest, *packet, requestID);
            if (!request) {
                co_return std::nullopt;
            }
            // No saved packets are passed, so this goes straight to the fetch.
            const std::optional<RealmCancellation> found = co_await catchUp.cancellation(std::move(*request), Saved());
            if (found) {
                co_return record.identifier;
            }
            co_return std::nullopt;
        });
    }

    std::vector<std::string> identifiers;
    // C++ allows no co_await inside a catch block, so the exception is kept until the children
    // have been awaited.
    std::exception_ptr cancelled;
    try {
        for (;;) {
            auto next = co_await group.next();
            if (!next) {
                break;
            }
            // The outer optional says whether a child was left, the inner one whether its record
            // is obsolete.
            if (*next) {
                identifiers.push_back(std::move(**next));
            }
        }
    } catch (...) {  // the children fail only when cancelled: end them, then end with the cancellation
        cancelled = std::current_exception();
        group.cancelAll();
    }
    // Awaited on both paths, so no child is still running when the caller gets its result or the
    // cancellation.
    co_await group.waitAll();
    if (cancelled) {
        std::rethrow_exception(cancelled);
    }
    // Children finish in any order; sorting makes the result independent of it.
    std::sort(identifiers.begin(), identifiers.end());
    co_return identifiers;
}

RealmNotificationCatchUp::Recover RealmNotificationCatchUp::recoverOriginal(Load load, Fetch fetch,
                                                                            OpenRequest openRequest, Save save) {
    return [load = std::move(load), fetch = std::move(fetch), openRequest = std::move(openRequest),
            save = std::move(save)](Bytes requestID) -> asio::awaitable<std::optional<Bytes>> {
        // A failing load counts as no local packet.
        std::optional<Bytes> loaded =
            platform::recoverFrom(realmLog(), "catch-up load", std::optional<Bytes>(), [&] { return load(requestID); });
        if (loaded) {
            co_return loaded;
        }
        if (co_await async::isCancelled()) {
            co_return std::nullopt;
        }
        auto fetched = co_await askQuietly(fetch, requestID);
        if (!fetched) {
            co_return std::nullopt;
        }
        // Opened and matched before saving, so a packet for another request is neither stored nor
        // returned.
        const auto request = openRequestFor(openRequest, *fetched, requestID);
        if (!request) {
            co_return std::nullopt;
        }
        // A failing save only loses the local copy.
        platform::recoverFrom(realmLog(), "catch-up save", [&] { save(*fetched, *request); });
        co_return fetched;
    };
}

}  // namespace velthor::realm_presentation
