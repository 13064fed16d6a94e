/*
 * Works out which notification records are obsolete, because they have expired or because a
 * cancellation matches their request. obsolete() checks the records in concurrent child tasks;
 * each turns its record into a verified request and passes it to cancellation(), which tries saved
 * packets before it fetches one. Records that carry only an ID get their packet from a callback,
 * such as the one recoverOriginal() builds from a load and a fetch. A callback that fails counts
 * as no answer, so a record in doubt is left out of the result.
 */
#include "realm-presentation/notification_catch_up.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "platform/async/task_group.hpp"
#include "identity/approval_request.hpp"

namespace velthor::realm_presentation {

using identity::VelthorIdentity::realmPushToken;

namespace asio = boost::asio;
namespace async = platform::async;
using identity::RealmCancellation;
using identity::VerifiedRealmRequest;

namespace {

constexpr std::size_t kRequestIDBytes = 32;
using Saved = std::vector<Bytes>;

// A packet that cannot be opened and one that cancels another request both give nullopt, so
// cancellation() can simply go on to the next packet.
std::optional<RealmCancellation> openMatching(const RealmNotificationCatchUp::Open& open, const Bytes& packet,
                                              const VerifiedRealmRequest& request) {
    try {
        RealmCancellation cancellation = open(packet);
        if (cancellation.matches(request)) {
            return cancellation;
        }
    } catch (...) {
    }
    return std::nullopt;
}

// Comparing the IDs ties the packet to the request that was asked for: one that opens well but
// carries another ID is dropped.
std::optional<VerifiedRealmRequest> openRequestFor(const RealmNotificationCatchUp::OpenRequest& openRequest,
                                                   const Bytes& packet, const Bytes& requestID) {
    try {
        VerifiedRealmRequest request = openRequest(packet);
        if (request.input.requestID == requestID) {
            return request;
        }
    } catch (...) {
    }
    return std::nullopt;
}

// Awaits a function that should not fail; a failure counts as no answer.
template <class Function>
asio::awaitable<std::optional<Bytes>> askQuietly(const Function& function, Bytes requestID) {
    try {
        // The co_await has to stay inside the try: a failure after a suspension surfaces here, not
        // where the function was called.
        co_return co_await function(std::move(requestID));
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace

asio::awaitable<std::optional<RealmCancellation>> RealmNotificationCatchUp::cancellation(
    VerifiedRealmRequest request, std::vector<Bytes> saved) const {
    for (const auto& packet : saved) {
        if (auto found = openMatching(open_, packet, request)) {
            co_return found;
        }
    }
    // The loop above never suspends, so this is where a cancelled caller is stopped before a fetch
    // begins.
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
        // The child owns its record and copies of this object and the callbacks, so it does not
        // depend on the loop variable.
        group.spawn([catchUp = *this, record = std::move(record), now, openRequest,
                     recover]() -> asio::awaitable<std::optional<std::string>> {
            if (!record.requestID) {
                co_return std::nullopt;
            }
            Bytes requestID;
            try {
                requestID = realmPushToken(*record.requestID);
            } catch (...) {
                co_return std::nullopt;
            }
            if (requestID.size() != kRequestIDBytes) {
                co_return std::nullopt;
            }
            // The bound is inclusive: with expiresAt 100, a record is obsolete at now 100 but not
            // yet at 99. The ID checks come first, so an expired record without a valid 32-byte ID
            // is not reported.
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
            // With no saved packets, cancellation() goes straight to its fetch.
            const std::optional<RealmCancellation> found = co_await catchUp.cancellation(std::move(*request), Saved());
            if (found) {
                co_return record.identifier;
            }
            co_return std::nullopt;
        });
    }

    std::vector<std::string> identifiers;
    try {
        for (;;) {
            // Two optionals are nested here: the outer one is empty when no child is left, the
            // inner one when a child's record is not obsolete.
            auto next = co_await group.next();
            if (!next) {
                break;
            }
            if (*next) {
                identifiers.push_back(std::move(**next));
            }
        }
    } catch (...) {
        // The caller was cancelled: the children see it too; wait for their end
        // and answer what was found.
        group.cancelAll();
    }
    // A catch handler may not contain co_await, so the wait stands after it and serves both paths.
    co_await group.waitAll();
    // Children finish in varying order; sorting makes the answer independent of it.
    std::sort(identifiers.begin(), identifiers.end());
    co_return identifiers;
}

RealmNotificationCatchUp::Recover RealmNotificationCatchUp::recoverOriginal(Load load, Fetch fetch,
                                                                            OpenRequest openRequest, Save save) {
    return [load = std::move(load), fetch = std::move(fetch), openRequest = std::move(openRequest),
            save = std::move(save)](Bytes requestID) -> asio::awaitable<std::optional<Bytes>> {
        std::optional<Bytes> loaded;
        try {
            loaded = load(requestID);
        } catch (...) {
            loaded.reset();
        }
        // A loaded packet is returned unopened; obsolete() checks its ID itself.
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
        // Only a fetched packet that opens as the requested ID may be saved or returned.
        const auto request = openRequestFor(openRequest, *fetched, requestID);
        if (!request) {
            co_return std::nullopt;
        }
        try {
            // A failed save does not lose the packet, which is still returned.
            save(*fetched, *request);
        } catch (...) {
        }
        co_return fetched;
    };
}

}  // namespace velthor::realm_presentation
