// The request intake: receive and receiveByID, the admission with its stored and
// broker cancellations, and the decoding of pushed texts.

#include "core/approval/realm_request_intake.hpp"
#include "realm_presentation/core_log.hpp"

#include <utility>

#include "core/approval/service_dependencies.hpp"
#include "crypto/hash.hpp"
#include "identity/approval_request.hpp"
#include "identity/errors.hpp"
#include "platform/async/continuation.hpp"
#include "base/base64.hpp"

namespace velthor::core::approval {

using identity::RealmCancellation;
using identity::VerifiedRealmRequest;
using realm_presentation::RealmCompletionLookup;
using Receipt = RealmRequestIntake::Receipt;

namespace {

// Hashes the packet bytes exactly as they arrived, so the result identifies the publication. The
// request's own digest is a separate value, compared later in admit.
Bytes publicationDigestOf(const Bytes& packet) {
    const auto digest = crypto::sha256(packet);
    return Bytes(digest.begin(), digest.end());
}

// The common end of both entry paths. Parameters are taken by value so the coroutine frame owns
// them across every suspension. Stored cancellations are tried first, then the broker if
// brokerLookup is set, then the approver decides, and the receipt is built from a fresh read of
// the store.
asio::awaitable<Receipt> admit(RealmRequestIntake intake, VerifiedRealmRequest request, Bytes publicationDigest,
                               bool brokerLookup) {
    // Refers into the request held by this frame, so the request must not be moved from while id
    // is still in use below.
    const Bytes& id = request.input.requestID;
    const std::vector<Bytes> packets = co_await intake.dependencies.store->cancellationPackets(id, intake.dependencies.now());
    std::optional<RealmCancellation> cancellation;
    // The first matching packet wins. One that fails to open or belongs to another request is
    // passed over, and the time is read anew for each.
    for (const Bytes& packet : packets) {
        cancellation = RealmRequestIntake::matchingCancellation(intake.dependencies.openCancellation, packet, intake.dependencies.now(), request);
        if (cancellation) {
            break;
        }
    }
    // Only the lookup by id asks the broker; a packet handed to receive goes on with stored
    // cancellations alone. The deadline comes from the monotonic clock, so a change of the wall
    // time cannot stretch or shorten the 3 seconds.
    if (!cancellation && brokerLookup) {
        const auto deadline = intake.dependencies.monotonicClock.now() + RealmRequestIntake::brokerLookupTime;
        const RealmCompletionLookup lookup = co_await intake.dependencies.fetchCancellation(id, deadline);
        // Only an open answer lets the request go on without a cancellation. With no answer, or a
        // found packet that does not open or match, the receipt is unavailable and the approver is
        // never asked, so a request that may have ended is not admitted as open.
        switch (lookup.kind()) {
            case RealmCompletionLookup::Kind::unavailable:
                co_return Receipt::unavailable();
            case RealmCompletionLookup::Kind::found:
                cancellation = RealmRequestIntake::matchingCancellation(intake.dependencies.openCancellation, lookup.packet(),
                                                                        intake.dependencies.now(), request);
                if (!cancellation) {
                    co_return Receipt::unavailable();
                }
                break;
            case RealmCompletionLookup::Kind::open:
                break;
        }
    }
    // A task cancelled during the lookups stops here, before the approver is asked to admit
    // anything.
    co_await platform::async::throwIfCancelled();

    const std::optional<RealmRequestAdmission> admission =
        co_await intake.dependencies.approver->admit(request, publicationDigest, cancellation);
    std::optional<schema::RealmPresentationRequest> presentation;
    // No admission does not end the call: the store is still read below, because a finalized
    // record gives a finalized receipt even without a presentation.
    if (admission) {
        // didAdmit runs only for a newly inserted record, so receiving the same request again does
        // not repeat it. It completes before the projection starts.
        if (admission->inserted) {
            co_await intake.dependencies.didAdmit();
        }
        presentation = co_await intake.dependencies.projection.present(request, admission->record);
    }
    const std::optional<schema::RealmStoredRequest> record = co_await intake.dependencies.store->unexpiredRequest(id, intake.dependencies.now());
    // The same id can be stored with other content; a differing digest means the record does not
    // describe this request.
    if (!record || record->digest != request.digest) {
        co_return Receipt::unavailable();
    }
    // Checked before the presentation, so a request finalized while the projection ran is reported
    // as finalized and the presentation is dropped.
    if (record->confirmedFinality()) {
        co_return Receipt::finalized(request.input.realm, id, request.digest, request.expiresAt());
    }
    if (!presentation) {
        co_return Receipt::unavailable();
    }
    // The record may have changed since the projection read it (a decision
    // prepared in between): report the decision state as it is now.
    const bool pending = decisionPending(*record, request.operation());
    // Not pending is written as an empty optional, not as false. If the projection saw no decision
    // and one was prepared since, pending is true and the field becomes true.
    if (pending != presentation->isDecisionPending()) {
        presentation->decisionPending = pending ? std::optional<bool>(true) : std::nullopt;
    }
    co_return Receipt::presented(std::move(*presentation));
}

// The id is known only once the packet is opened, so the comparison with the expected one follows.
// A mismatch gives an unavailable receipt, while an error from openRequest reaches the caller.
asio::awaitable<Receipt> receivePacket(RealmRequestIntake intake, Bytes packet, std::optional<Bytes> expected) {
    VerifiedRealmRequest request = intake.dependencies.openRequest(packet, intake.dependencies.now());
    if (expected && *expected != request.input.requestID) {
        co_return Receipt::unavailable();
    }
    co_return co_await admit(intake, std::move(request), publicationDigestOf(packet), false);
}

// The length is checked before the store or the broker is touched. A stored request is used with
// its stored publication digest, without fetching or opening a packet again.
asio::awaitable<Receipt> receiveID(RealmRequestIntake intake, Bytes requestID) {
    if (requestID.size() != requestIDBytes) {
        identity::throwInvalidToken();
    }
    std::optional<RealmRequestPair> stored = co_await intake.dependencies.approver->storedRequest(requestID, std::nullopt);
    if (stored) {
        co_return co_await admit(intake, std::move(stored->request), std::move(stored->publicationDigest), true);
    }
    const Bytes packet = co_await intake.dependencies.fetchRequest(requestID);
    VerifiedRealmRequest request = intake.dependencies.openRequest(packet, intake.dependencies.now());
    // The fetched packet must carry the id that was asked for; otherwise another request would be
    // admitted in its place.
    if (request.input.requestID != requestID) {
        co_return Receipt::unavailable();
    }
    co_return co_await admit(intake, std::move(request), publicationDigestOf(packet), true);
}

}  // namespace

// Failing to open and not matching both give an empty result, so callers cannot tell them apart:
// the loop over stored packets moves on, the broker branch answers unavailable.
std::optional<RealmCancellation> RealmRequestIntake::matchingCancellation(const OpenCancellation& openCancellation,
                                                                          const Bytes& packet, Seconds now,
                                                                          const VerifiedRealmRequest& request) {
    // A packet that does not open does not count.
    return platform::recoverFrom<realm_presentation::RealmCheckErrors>(realm_presentation::coreLog(), "cancellation packet", std::optional<RealmCancellation>(),
                                                   [&]() -> std::optional<RealmCancellation> {
                                                       RealmCancellation cancellation = openCancellation(packet, now);
                                                       if (cancellation.matches(request)) {
                                                           return cancellation;
                                                       }
                                                       return std::nullopt;
                                                   });
}

std::optional<schema::RealmPresentationRequest> Receipt::presentedRequest() const {
    if (const auto* presented = std::get_if<Presented>(&value_)) {
        return presented->request;
    }
    return std::nullopt;
}

namespace {

// The intake's dependencies, once every required member is there.
RealmRequestIntake::Dependencies& checked(RealmRequestIntake::Dependencies& dependencies) {
    const RealmRequestIntake::Dependencies& d = dependencies;
    // Each bool tests for an empty function or null pointer. notificationPacket is left out
    // because the constructor fills it in.
    requireDependencies("RealmRequestIntake", {{"now", bool(d.now)},
                                               {"store", bool(d.store)},
                                               {"approver", bool(d.approver)},
                                               {"openRequest", bool(d.openRequest)},
                                               {"openCancellation", bool(d.openCancellation)},
                                               {"fetchRequest", bool(d.fetchRequest)},
                                               {"fetchCancellation", bool(d.fetchCancellation)},
                                               {"didAdmit", bool(d.didAdmit)}});
    return dependencies;
}

}  // namespace

// The check runs on the argument before it is moved, so a missing member throws before anything is
// taken over.
RealmRequestIntake::RealmRequestIntake(Dependencies given) : dependencies(std::move(checked(given))) {
    if (!dependencies.notificationPacket) {
        dependencies.notificationPacket = liveNotificationPacket;
    }
}

// Passes a copy of the intake to the coroutine, so the returned awaitable does not depend on this
// object staying alive. The referenced clock still must.
asio::awaitable<Receipt> RealmRequestIntake::receive(Bytes packet, std::optional<Bytes> expectedRequestID) const {
    return receivePacket(*this, std::move(packet), std::move(expectedRequestID));
}

asio::awaitable<Receipt> RealmRequestIntake::receiveByID(Bytes requestID) const {
    return receiveID(*this, std::move(requestID));
}

std::optional<RealmRequestIntake::PushedRequest> RealmRequestIntake::decodePushedRequest(
    std::string_view packetText, std::optional<std::string_view> requestIDText) {
    std::optional<Bytes> id;
    if (requestIDText) {
        id = protocol::decodeRequestDigest(*requestIDText);
        if (!id) {
            return std::nullopt;
        }
    }
    // Empty packet text counts as no packet, which is acceptable only with an id; receiveByID can
    // then be used.
    if (packetText.empty()) {
        if (!id) {
            return std::nullopt;
        }
        return PushedRequest{std::nullopt, std::move(id)};
    }
    std::optional<Bytes> packet = platform::recoverFrom<realm_presentation::RealmCheckErrors>(
        realm_presentation::coreLog(), "pushed request packet", std::optional<Bytes>(),
        [&packetText] { return identity::VelthorIdentity::realmPushToken(packetText); });
    // A bad packet rejects the whole push, even when its id decoded well; there is no fallback to
    // the id alone.
    if (!packet) {
        return std::nullopt;
    }
    // The id is not compared with the packet here; receive does that when given it as the expected
    // id.
    return PushedRequest{std::move(*packet), std::move(id)};
}

}  // namespace velthor::core::approval
