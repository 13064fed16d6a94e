#pragma once
// Catching up with requests that were finished elsewhere: whether a request has a
// valid cancellation (from saved completion packets, else from the broker), which
// notifications are obsolete, and a recovery function that finds the full packet
// of a notification that carries only the request id.
//
// Opening packets and fetching completions are functions given by the owner; the
// catch-up reads no file and talks to no network itself. Nothing here fails: a
// packet that does not open, a cancellation that does not match, an id text that
// is not canonical or not 32 bytes, a missing packet, a failing or unanswered
// fetch all lead to no result for that request or record. The functions must
// tolerate concurrent calls (obsolete() runs one task per record).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "identity/protocol_values.hpp"
#include "realm_presentation/notification_records.hpp"

namespace velthor::realm_presentation {

class RealmNotificationCatchUp {
public:
    // Opens and verifies one completion packet (the sealed cancellation it carries).
    using Open = std::function<identity::RealmCancellation(const Bytes& packet)>;
    // The completion packet of a request; none when there is none or it cannot be had.
    using Fetch = std::function<boost::asio::awaitable<std::optional<Bytes>>(Bytes requestID)>;
    // Opens and verifies a request packet.
    using OpenRequest = std::function<identity::VerifiedRealmRequest(const Bytes& packet)>;
    // The request packet of a request id, if one can be found.
    using Recover = std::function<boost::asio::awaitable<std::optional<Bytes>>(Bytes requestID)>;
    // The locally kept packet of a request id.
    using Load = std::function<std::optional<Bytes>(const Bytes& requestID)>;
    // Keeps a fetched and verified packet locally.
    using Save = std::function<void(const Bytes& packet, const identity::VerifiedRealmRequest& request)>;

    RealmNotificationCatchUp(Open open, Fetch fetch) : open_(std::move(open)), fetch_(std::move(fetch)) {}

    // The first saved packet that opens to a cancellation matching the request;
    // else, unless the calling task is cancelled, the fetched completion packet's
    // cancellation when it opens and matches.
    boost::asio::awaitable<std::optional<identity::RealmCancellation>> cancellation(
        identity::VerifiedRealmRequest request, std::vector<Bytes> saved) const;

    // The identifiers of the records whose request has expired at `now` or has a
    // cancellation, sorted ascending. One concurrent task per record.
    boost::asio::awaitable<std::vector<std::string>> obsolete(std::vector<RealmNotificationRecord> records,
                                                              std::int64_t now, OpenRequest openRequest,
                                                              Recover recover) const;

    // A recovery function for obsolete(): the loaded packet unchanged when there is
    // one; else (unless the calling task is cancelled) the fetched packet when it
    // opens to a request with the asked id, saved on the way (a failing save only
    // loses the local copy). A failing load counts as no local packet.
    static Recover recoverOriginal(Load load, Fetch fetch, OpenRequest openRequest, Save save);

private:
    Open open_;
    Fetch fetch_;
};

}  // namespace velthor::realm_presentation
