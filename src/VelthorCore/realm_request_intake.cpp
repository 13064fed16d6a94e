// The request intake: receive and receiveByID, the admission with its stored and
// broker cancellations, and the decoding of pushed texts.

#include "VelthorCore/realm_request_intake.hpp"

#include <utility>

#include "crypto/hash.hpp"
#include "identity/approval_request.hpp"
#include "identity/errors.hpp"
#include "platform/async/continuation.hpp"
#include "base/base64.hpp"

namespace velthor::core {

using identity::RealmCancellation;
using identity::VerifiedRealmRequest;
using realm_presentation::RealmCompletionLookup;
using Receipt = RealmRequestIntake::Receipt;

namespace {

// Hashes the packet exactly as received. This publication digest goes to the approver and is
// separate from request.digest, which admit compares with the stored record.
Bytes publicationDigestOf(const Bytes& packet) {
    const auto digest = crypto::sha256(packet);
    return Bytes(digest.begin(), digest.end());
}

// Settles whether a cancellation applies, hands the request to the approver, then builds the
// receipt from the record read back from the store. The intake is taken by value: the coroutine
// frame owns its pointers and callbacks, so they stay valid across each suspension.
asio::awaitable<Receipt> admit(RealmRequestIntake intake, VerifiedRealmRequest request, Bytes publicationDigest,
                               bool brokerLookup) {
    // A reference into the frame's own request, so request must not be moved from while id is
    // still in use.
    const Bytes& id = request.input.requestID;
    const std::vector<Bytes> packets = co_await intake.store->cancellationPackets(id, intake.now());
    std::optional<RealmCancellation> cancellation;
    for (const Bytes& packet : packets) {
        // A packet that does not open or belongs to another request yields nullopt and the loop
        // goes on; the first match ends it.
        cancellation = RealmRequestIntake::matchingCancellation(intake.openCancellation, packet, intake.now(), request);
        if (cancellation) {
            break;
        }
    }
    // The broker is asked only when no stored packet matched. The deadline is a point on
    // monotonicClock, not on now(), which gives the time used to check packets.
    if (!cancellation && brokerLookup) {
        const auto deadline = intake.monotonicClock->now() + RealmRequestIntake::brokerLookupTime;
        const RealmCompletionLookup lookup = co_await intake.fetchCancellation(id, deadline);
        // Three outcomes: unavailable ends the intake, since a cancellation can then not be ruled
        // out; found must match this request; open goes on without a cancellation.
        switch (lookup.kind()) {
            case RealmCompletionLookup::Kind::unavailable:
                co_return Receipt::unavailable();
            case RealmCompletionLookup::Kind::found:
                cancellation = RealmRequestIntake::matchingCancellation(intake.openCancellation, lookup.packet(),
                                                                        intake.now(), request);
                // The broker holds a completion that cannot be tied to this request. Going on
                // would admit the request as if nothing had been found.
                if (!cancellation) {
                    co_return Receipt::unavailable();
                }
                break;
            case RealmCompletionLookup::Kind::open:
                break;
        }
    }
    // Checked after the lookups and before the approver is called, so a caller that was cancelled
    // in the meantime causes no admission.
    co_await platform::async::throwIfCancelled();

    // An empty result does not end the function: the store may still hold a final record for this
    // request, which the steps below report.
    const std::optional<RealmRequestAdmission> admission =
        co_await intake.approver->admit(request, publicationDigest, cancellation);
    std::optional<schema::RealmPresentationRequest> presentation;
    if (admission) {
        // The callback runs only for a new insertion, so delivering the same request again does
        // not announce it twice.
        if (admission->inserted) {
            co_await intake.didAdmit();
        }
        presentation = co_await intake.projection.present(request, admission->record);
    }
    // Read again because the awaits above give other work time to change or expire the record. The
    // digest check keeps a different request stored under the same id from being reported as this
    // one.
    const std::optional<schema::RealmStoredRequest> record = co_await intake.store->unexpiredRequest(id, intake.now());
    if (!record || record->digest != request.digest) {
        co_return Receipt::unavailable();
    }
    // Finality is checked before the presentation, so a finished request reports finalized whether
    // or not the admission produced something to show.
    if (record->confirmedFinality()) {
        co_return Receipt::finalized(request.input.realm, id, request.digest, request.expiresAt());
    }
    if (!presentation) {
        co_return Receipt::unavailable();
    }
    // The record may have changed since the projection read it (a decision
    // prepared in between): report the decision state as it is now.
    const bool pending = decisionPending(*record, request.operation());
    if (pending != presentation->isDecisionPending()) {
        // Not pending is written as an empty optional, never as false.
        presentation->decisionPending = pending ? std::optional<bool>(true) : std::nullopt;
    }
    co_return Receipt::presented(std::move(*presentation));
}

// Opens a pushed packet and admits it without asking the broker for a cancellation. What
// openRequest throws reaches the caller; an id other than the expected one gives unavailable.
asio::awaitable<Receipt> receivePacket(RealmRequestIntake intake, Bytes packet, std::optional<Bytes> expected) {
    VerifiedRealmRequest request = intake.openRequest(packet, intake.now());
    if (expected && *expected != request.input.requestID) {
        co_return Receipt::unavailable();
    }
    co_return co_await admit(intake, std::move(request), publicationDigestOf(packet), false);
}

// Prefers the stored request and fetches a packet only when there is none. Both paths ask the
// broker for a cancellation if the store has no matching one. An id of the wrong length throws
// instead of giving a receipt.
asio::awaitable<Receipt> receiveID(RealmRequestIntake intake, Bytes requestID) {
    if (requestID.size() != requestIDBytes) {
        identity::throwInvalidToken();
    }
    std::optional<RealmRequestPair> stored = co_await intake.approver->storedRequest(requestID, std::nullopt);
    if (stored) {
        // Passes on the digest kept with the stored request, as there is no packet here to hash.
        co_return co_await admit(intake, std::move(stored->request), std::move(stored->publicationDigest), true);
    }
    const Bytes packet = co_await intake.fetchRequest(requestID);
    VerifiedRealmRequest request = intake.openRequest(packet, intake.now());
    // The fetched packet must carry the id that was asked for; otherwise a different request would
    // be admitted under this call.
    if (request.input.requestID != requestID) {
        co_return Receipt::unavailable();
    }
    co_return co_await admit(intake, std::move(request), publicationDigestOf(packet), true);
}

}  // namespace

// Opening is not enough: the cancellation must also match the request. Both failures look the same
// to the caller, which gets nullopt.
std::optional<RealmCancellation> RealmRequestIntake::matchingCancellation(const OpenCancellation& openCancellation,
                                                                          const Bytes& packet, Seconds now,
                                                                          const VerifiedRealmRequest& request) {
    try {
        RealmCancellation cancellation = openCancellation(packet, now);
        if (cancellation.matches(request)) {
            return cancellation;
        }
    } catch (...) {
        // A packet that does not open does not count.
    }
    return std::nullopt;
}

std::optional<schema::RealmPresentationRequest> Receipt::presentedRequest() const {
    if (const auto* presented = std::get_if<Presented>(&value_)) {
        return presented->request;
    }
    return std::nullopt;
}

// Keeps the address of monotonicClock, so the clock must outlive the intake and the copies its
// coroutines hold. An empty notificationPacket is replaced by liveNotificationPacket.
RealmRequestIntake::RealmRequestIntake(std::shared_ptr<RealmRequestIntakeStorage> store,
                                       std::shared_ptr<RealmApprovalClient> approver, RealmRequestProjection projection,
                                       OpenRequest openRequest, OpenCancellation openCancellation,
                                       FetchRequest fetchRequest, FetchCancellation fetchCancellation,
                                       DidAdmit didAdmit, Now now, platform::async::Clock& monotonicClock,
                                       NotificationPacket notificationPacket)
    : store(std::move(store)),
      approver(std::move(approver)),
      projection(std::move(projection)),
      openRequest(std::move(openRequest)),
      openCancellation(std::move(openCancellation)),
      fetchRequest(std::move(fetchRequest)),
      fetchCancellation(std::move(fetchCancellation)),
      didAdmit(std::move(didAdmit)),
      now(std::move(now)),
      monotonicClock(&monotonicClock),
      notificationPacket(notificationPacket ? std::move(notificationPacket)
                                            : NotificationPacket(liveNotificationPacket)) {}

// Not a coroutine itself: it copies the intake into receivePacket's frame during the call, so the
// awaitable may outlive this object.
asio::awaitable<Receipt> RealmRequestIntake::receive(Bytes packet, std::optional<Bytes> expectedRequestID) const {
    return receivePacket(*this, std::move(packet), std::move(expectedRequestID));
}

asio::awaitable<Receipt> RealmRequestIntake::receiveByID(Bytes requestID) const {
    return receiveID(*this, std::move(requestID));
}

// Accepts only the exact text that encoding the bytes again would give, so each digest has a
// single accepted spelling. Undecodable text and a wrong length give nullopt, not an exception.
std::optional<Bytes> RealmRequestIntake::decodeRequestDigest(std::string_view text) {
    Bytes bytes;
    try {
        bytes = identity::VelthorIdentity::realmPushToken(text);
    } catch (...) {
        return std::nullopt;
    }
    if (bytes.size() != digestBytes || base::encodeBase64URL(bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

// An id text that is present must decode, even when there is a packet too. Without a packet the id
// is required: empty packet and no id gives nullopt, empty packet with an id gives a lookup by id,
// and a packet alone gives a request with no expected id.
std::optional<RealmRequestIntake::PushedRequest> RealmRequestIntake::decodePushedRequest(
    std::string_view packetText, std::optional<std::string_view> requestIDText) {
    std::optional<Bytes> id;
    if (requestIDText) {
        id = decodeRequestDigest(*requestIDText);
        if (!id) {
            return std::nullopt;
        }
    }
    if (packetText.empty()) {
        if (!id) {
            return std::nullopt;
        }
        return PushedRequest{std::nullopt, std::move(id)};
    }
    // The packet is only decoded to bytes here. Whether it carries the id is checked later, when
    // receive gets that id as the expected one.
    try {
        return PushedRequest{identity::VelthorIdentity::realmPushToken(packetText), std::move(id)};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velthor::core
