#pragma once
// The approver side's door for published realm requests. Given a published
// packet or only a request id, the intake opens and verifies the request, checks
// that it is the one asked for, looks for a cancellation or completion that
// already ends it (stored, or at the broker within 3 seconds), has the approval
// client admit it, has the projection present it, and answers exactly one
// Receipt: presented, finalized, or unavailable.
//
// Also here: the packets of cancellations outside a single receive (the
// approval client's stored-cancellation closure, the lookup of a request's
// published packet among kept packets, the application of a pushed
// cancellation) and the reconciliation of the notifications the UI shows.
//
// A plain value: copies share the store and the approval client. Every effect is
// a closure of its Dependencies; each call runs on the caller's task. Time
// follows the core's convention (service_dependencies.hpp): `monotonicClock`
// sets the broker lookups' deadlines, `now` gives the protocol seconds.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/approval/core_records.hpp"
#include "core/approval/realm_approval_client.hpp"
#include "core/approval/realm_request_projection.hpp"
#include "identity/protocol_values.hpp"
#include "protocol/request_digest.hpp"
#include "platform/async/clock.hpp"
#include "realm_presentation/broker_client.hpp"
#include "realm_presentation/notification_records.hpp"

namespace velthor::core::approval {

class RealmRequestIntake {
public:
    class Receipt {
    public:
        struct Presented {
            schema::RealmPresentationRequest request;
            bool operator==(const Presented&) const = default;
        };
        struct Finalized {
            std::string realm;
            Bytes id;
            Bytes digest;
            Seconds expiresAt = 0;
            bool operator==(const Finalized&) const = default;
        };
        struct Unavailable {
            bool operator==(const Unavailable&) const = default;
        };

        static Receipt presented(schema::RealmPresentationRequest request) {
            return Receipt(Presented{std::move(request)});
        }
        static Receipt finalized(std::string realm, Bytes id, Bytes digest, Seconds expiresAt) {
            return Receipt(Finalized{std::move(realm), std::move(id), std::move(digest), expiresAt});
        }
        static Receipt unavailable() { return Receipt(Unavailable{}); }

        const std::variant<Presented, Finalized, Unavailable>& value() const noexcept { return value_; }
        // The request of a presented receipt; none for the other cases.
        std::optional<schema::RealmPresentationRequest> presentedRequest() const;

        bool operator==(const Receipt&) const = default;

    private:
        explicit Receipt(std::variant<Presented, Finalized, Unavailable> value) : value_(std::move(value)) {}
        std::variant<Presented, Finalized, Unavailable> value_;
    };

    using OpenRequest = std::function<identity::VerifiedRealmRequest(const Bytes& packet, Seconds now)>;
    using OpenCancellation = std::function<identity::RealmCancellation(const Bytes& packet, Seconds now)>;
    using FetchRequest = std::function<asio::awaitable<Bytes>(Bytes requestID)>;
    using FetchCancellation = std::function<asio::awaitable<realm_presentation::RealmCompletionLookup>(
        Bytes requestID, platform::async::Clock::TimePoint deadline)>;
    using DidAdmit = std::function<asio::awaitable<void>()>;
    using Now = std::function<Seconds()>;
    // The request packet the notification store keeps for a request id at a time
    // (none when there is none; may fail).
    using NotificationPacket = std::function<std::optional<Bytes>(const Bytes& requestID, Seconds now)>;
    // Request id texts to the packets the UI holds for them.
    using Originals = std::map<std::string, std::vector<Bytes>>;

    // Every broker lookup gives up after this long.
    static constexpr std::chrono::seconds brokerLookupTime{3};

    // Everything the intake works with; all members but `notificationPacket`
    // are required.
    struct Dependencies {
        // The clock of the broker lookups' deadlines; must outlive every copy.
        platform::async::Clock& monotonicClock;
        Now now;
        std::shared_ptr<RealmRequestIntakeStorage> store;
        std::shared_ptr<RealmApprovalClient> approver;
        RealmRequestProjection projection;
        OpenRequest openRequest;
        OpenCancellation openCancellation;
        FetchRequest fetchRequest;
        FetchCancellation fetchCancellation;
        DidAdmit didAdmit;
        // Optional; empty reads the notification store under Application Support.
        NotificationPacket notificationPacket = {};
    };

    // Throws std::invalid_argument naming the first missing required member.
    explicit RealmRequestIntake(Dependencies dependencies);

    // What the intake was given, `notificationPacket` filled in when it was empty.
    Dependencies dependencies;

    // A packet from a push or the UI; `expectedRequestID` names the request asked for.
    asio::awaitable<Receipt> receive(Bytes packet, std::optional<Bytes> expectedRequestID) const;
    // Only the request id is known.
    asio::awaitable<Receipt> receiveByID(Bytes requestID) const;

    // The packet and request id texts of a push or notification: none when the
    // id text is given and bad, when the packet text is given and bad, or when
    // both are missing.
    struct PushedRequest {
        std::optional<Bytes> packet;
        std::optional<Bytes> requestID;
        bool operator==(const PushedRequest&) const = default;
    };
    static std::optional<PushedRequest> decodePushedRequest(std::string_view packetText,
                                                            std::optional<std::string_view> requestIDText);

    // The cancellation a packet opens to at `now`, when it matches the request;
    // none when it does not open or does not match.
    static std::optional<identity::RealmCancellation> matchingCancellation(
        const OpenCancellation& openCancellation, const Bytes& packet, Seconds now,
        const identity::VerifiedRealmRequest& request);

    // The approval client's storedCancellation closure: the first kept packet
    // that opens (at one time read per call) to a cancellation matching the request.
    static RealmApprovalClient::StoredCancellation storedCancellation(std::shared_ptr<RealmRequestIntakeStorage> store,
                                                                      OpenCancellation openCancellation, Now now);

    // The published packet of a request among the UI's packets for its id, else in
    // the notification store: the first that opens to the id (and, with a
    // cancellation, matches it), with the SHA-256 of the packet. Never fails.
    static std::optional<RealmRequestPair> cachedRequest(const Bytes& requestID, const Originals& originals,
                                                         const std::optional<identity::RealmCancellation>& cancellation,
                                                         const OpenRequest& openRequest, Seconds now,
                                                         const NotificationPacket& notificationPacket = {});
    std::optional<RealmRequestPair> cachedRequest(const Bytes& requestID, const Originals& originals,
                                                  const std::optional<identity::RealmCancellation>& cancellation,
                                                  Seconds now) const;

    // Applies a pushed cancellation, gathers the ids to look at, and runs the
    // notification reconciliation. Never fails.
    asio::awaitable<std::vector<realm_presentation::RealmNotificationCompletion>> reconcileNotifications(
        std::set<std::string> requestIDs, Originals originals, std::optional<Bytes> cancellation) const;

    // The notification store under Application Support, read for a request id.
    static std::optional<Bytes> liveNotificationPacket(const Bytes& requestID, Seconds now);
};

}  // namespace velthor::core::approval
