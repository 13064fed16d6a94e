#pragma once
// The vocabulary both ends of the core protocol share: the four kinds of peer
// (roles), the service each role connects to, the signing requirement text of
// each peer, the handshake that opens every connection, the size limits, the
// protocol's error values and the one failure whose kind crosses the wire (an
// enrollment failure).
//
// On this platform a service is a Unix stream socket named after the service
// identifier in the private runtime directory, and the signing requirement is
// enforced as a peer check (same user, the bundle's executable for the role,
// not traced). The requirement texts are still built exactly, as the record of
// what each end demands of the other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/typed_error.hpp"
#include "platform/bundle.hpp"
#include "platform/ipc/frame.hpp"
#include "base/bytes.hpp"
#include "schema/failures.hpp"
#include "schema/raw_value.hpp"

namespace velthor::protocol {

using base::Bytes;
using base::ByteView;

// The kind of peer on the far side of a connection. The core knows it from the
// service the connection arrived on; it never travels inside a message.
enum class MacCoreClientRole { ui, sshAgent, requester, notificationService };

}  // namespace velthor::protocol

template <>
struct velthor::schema::EnumTraits<velthor::protocol::MacCoreClientRole> {
    static constexpr std::string_view typeName = "MacCoreClientRole";
    static constexpr std::array<std::pair<velthor::protocol::MacCoreClientRole, std::string_view>, 4> cases{{
        {velthor::protocol::MacCoreClientRole::ui, "ui"},
        {velthor::protocol::MacCoreClientRole::sshAgent, "sshAgent"},
        {velthor::protocol::MacCoreClientRole::requester, "requester"},
        {velthor::protocol::MacCoreClientRole::notificationService, "notificationService"},
    }};
};

namespace velthor::protocol {

// The raw text of a role, as log lines print it.
constexpr std::string_view rawValue(MacCoreClientRole role) noexcept { return schema::rawValue(role); }
// Exactly one of the four raw texts (case-sensitive) gives a role.
constexpr std::optional<MacCoreClientRole> macCoreClientRole(std::string_view text) noexcept {
    return schema::fromRawValue<MacCoreClientRole>(text);
}

enum class MacCoreIPCErrorCode : std::int64_t {
    unavailable = 0,     // the core cannot be reached or the connection was lost; every core failure on the wire
    unauthorized = 1,    // missing or wrong handshake; a role gate refused the operation
    invalidRequest = 2,  // over a size limit, a message while busy or cancelled, a bad request
    deadline = 3,        // the client's time limit for the call passed
};

// The case's name, "MacCoreIPCError.<case>" (what() of the error).
const char* errorText(MacCoreIPCErrorCode code) noexcept;

// The protocol's error. what() names the case only; callers compare code().
class MacCoreIPCError : public base::TypedError<MacCoreIPCErrorCode> {
public:
    using TypedError::TypedError;
    // The raw value, the code of the error on the wire and in log lines.
    std::int64_t rawValue() const noexcept { return static_cast<std::int64_t>(code()); }
};

[[noreturn]] void throwMacCoreIPCError(MacCoreIPCErrorCode code);

// An error as it crosses the wire: a domain text and a code, nothing else.
using MacCoreWireError = platform::ipc::WireError;

namespace MacCoreIdentity {

inline constexpr std::string_view serviceIdentifier = "me.qlx.velthor.core";
inline constexpr std::string_view sshServiceIdentifier = "me.qlx.velthor.core.ssh";
inline constexpr std::string_view requesterServiceIdentifier = "me.qlx.velthor.core.requester";
inline constexpr std::string_view notificationServiceIdentifier = "me.qlx.velthor.core.notification";
// The core's notification channel to the app (peers are checked as the ui role).
inline constexpr std::string_view eventsServiceIdentifier = "me.qlx.velthor.core.events";

// The identifier of the app, whose executable is also the core.
inline constexpr std::string_view appIdentifier = "me.qlx.velthor";

// The largest request, in bytes.
inline constexpr std::size_t maximumMessageBytes = 1'048'576;

// The domain of the error form of MacCoreIPCError values; the client hands such
// errors on unchanged, it only looks at the enrollment domain.
inline constexpr std::string_view errorDomain = "me.qlx.velthor.core.ipc";
// The domain of an enrollment failure on the wire; its code is the case's
// position plus one (1, 2, 3).
inline constexpr std::string_view enrollmentErrorDomain = "me.qlx.velthor.core.enrollment";

// The service a role connects to, and the role of a service (nullopt for any
// other name, the events service included).
std::string_view serviceFor(MacCoreClientRole role) noexcept;
std::optional<MacCoreClientRole> roleForService(std::string_view service) noexcept;

// The signing identifier that a peer of this role must carry.
std::string_view peerIdentifier(MacCoreClientRole role) noexcept;
// The bundle executable that a peer of this role must be.
platform::BundleExecutable peerExecutable(MacCoreClientRole role) noexcept;

// The largest reply for a role: 2,097,152 bytes for requester, 1,048,576 for the others.
std::size_t maximumReplyBytes(MacCoreClientRole role) noexcept;

// `anchor apple generic and identifier "<bundleID>" and certificate
// leaf[subject.OU] = "K7PW3QZM8T" and ! entitlement["com.apple.security.get-task-allow"]`
// with the identifier inserted unchanged.
std::string requirement(std::string_view bundleID);
// The requirement for the app's identifier; built once.
const std::string& coreRequirement();

// The 15 bytes "velthor-core-v1", no terminator, no length prefix; built once.
const Bytes& handshake();
// True when `message` is exactly the handshake (same length, same bytes).
bool isHandshake(ByteView message) noexcept;

// The SSH agent's socket below a home directory: one trailing "/" of the home
// is dropped, then "/Library/Containers/me.qlx.velthor.keyporter/Data/agent.sock"
// is appended. Nothing is checked.
std::string sshSocketPath(std::string_view homeDirectory);
// Accepts a path that begins with "/", holds no zero byte and has at most 103
// UTF-8 bytes; otherwise throws MacCoreIPCError(invalidRequest), the same for
// every rule.
void validateSSHSocketPath(std::string_view path);

}  // namespace MacCoreIdentity

// The wire form of a failure of the core: an enrollment failure keeps its kind
// (enrollment domain, code 1 to 3); every other failure, cancellation included,
// becomes unavailable in the protocol's error domain.
MacCoreWireError wireError(const std::exception_ptr& error);
// The enrollment form alone: set for an enrollment failure, else nullopt.
std::optional<MacCoreWireError> enrollmentWireError(const std::exception_ptr& error);
// The enrollment failure a received error stands for: the enrollment domain with
// code 1, 2 or 3; nullopt for anything else.
std::optional<schema::RealmEnrollmentFailure> enrollmentFailure(const MacCoreWireError& error) noexcept;

}  // namespace velthor::protocol
