#pragma once
// The "realm" domain of the core: every realm request that a peer sends over
// the core's sockets ends here, with the role of the socket it came on. The
// dispatcher admits the request, runs exactly one operation on the realm
// runtime's actor and answers the whole reply, or throws.
//
// Admission, in this order (protocol::admitRealmRequest):
//  1. the bytes decode as a MacRealmRequest, else the decoding error as it is;
//  2. the domain is exactly "realm", else MacCoreIPCError(invalidRequest);
//  3. the role may send the operation, else MacCoreIPCError(unauthorized):
//     access only from requester; enrollApprover from ui or requester;
//     previewNotification only from notificationService, with a packet of at
//     most 4096 bytes and a request id of exactly 32 bytes; everything else
//     only from ui (sshAgent may send nothing);
//  4. receive needs an expectedRequestID of exactly 32 bytes, else
//     RealmProtocolError(invalidToken).
//
// Replies: zero bytes (configure, reportPresentation, registerPush, activate,
// refreshPush), UTF-8 text (publicKey, enrollApprover, access) or the codec's
// JSON of the operation's value.
//
// Failures of the operations pass unchanged, except:
//  - decide answers failed(reason) or alreadyDecided instead of throwing,
//    except for a cancellation, which is thrown as it is (decisionResultFor);
//  - access never throws: every failure is an outcome word
//    (requester_access_outcome.hpp);
//  - previewNotification without an enrolled identity, for another request id
//    than the packet holds, or across a configuration change or import:
//    RealmProtocolError(invalidToken);
//  - enrollApprover without a stored root item for the realm:
//    EnrollmentAuthorizationError(rootItemNotFound); across a configuration
//    change or import: TaskCancelled;
//  - reconcileNotifications and snapshot across a configuration change:
//    TaskCancelled (the runtime's version rule).
//
// The dispatcher keeps no state between requests. Operations suspend while
// they wait (the session, the identity store, the enrollment service, the push
// reconciler), and the runtime serves other requests meanwhile; the version
// checks above are how an operation notices an import in between.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enrollment/enrollment_protocol.hpp"
#include "protocol/decision_failure.hpp"
#include "protocol/mac_core_identity.hpp"
#include "protocol/realm_reply.hpp"
#include "base/bytes.hpp"
#include "platform/user_directories.hpp"

namespace velthor::core::runtime {

namespace asio = boost::asio;

class RealmRuntime;

using enrollment::EnrollDeviceRequest;

// What the dispatcher uses besides the runtime; every member is required.
struct RealmDispatchServices {
    // Keeps an alert push's verified packet for the notification
    // reconciliation (RealmNotificationStore::save); throws the store's errors.
    std::function<void(base::ByteView packet, base::ByteView requestID, std::int64_t expiresAt, std::int64_t now)>
        saveNotification;
    // Issues an enrollment of another device (MacEnrollmentConnection::enrollDevice).
    std::function<asio::awaitable<std::string>(EnrollDeviceRequest)> enrollDevice;
    // This host's name, asked at each access (localHostName).
    std::function<std::optional<std::string>()> hostName;

    // The notification store of `directories` (resolved at each save), the
    // enrollment program at `enrollmentProgram` and the host's machine-info.
    static RealmDispatchServices live(platform::UserDirectories directories,
                                      std::filesystem::path enrollmentProgram);
};

// The reply of one realm request from a peer of `role`; see above.
asio::awaitable<base::Bytes> dispatchRealmRequest(std::shared_ptr<RealmRuntime> runtime,
                                                  std::shared_ptr<const RealmDispatchServices> services,
                                                  protocol::MacCoreClientRole role, base::Bytes request);

}  // namespace velthor::core::runtime
