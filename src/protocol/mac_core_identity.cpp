/*
 * Gives each role its service, signing identifier, executable and reply limit, and converts
 * failures to and from the domain and code that cross the wire. The role lookups are plain
 * switches that fall back to the ui role's value, so a new role needs its own case in each of
 * them. On the way out wireError reduces a failure to a domain and code; on the way in
 * enrollmentFailure recovers a kind from the enrollment domain alone.
 */
#include "protocol/mac_core_identity.hpp"
#include "platform/failure.hpp"

#include <algorithm>

namespace velthor::protocol {

const char* errorText(MacCoreIPCErrorCode code) noexcept {
    switch (code) {
        case MacCoreIPCErrorCode::unavailable: return "MacCoreIPCError.unavailable";
        case MacCoreIPCErrorCode::unauthorized: return "MacCoreIPCError.unauthorized";
        case MacCoreIPCErrorCode::invalidRequest: return "MacCoreIPCError.invalidRequest";
        case MacCoreIPCErrorCode::deadline: return "MacCoreIPCError.deadline";
    }
    // Reached only by a value outside the enum, such as one cast from an integer.
    return "MacCoreIPCError";
}

void throwMacCoreIPCError(MacCoreIPCErrorCode code) { throw MacCoreIPCError(code); }

namespace MacCoreIdentity {

std::string_view serviceFor(MacCoreClientRole role) noexcept {
    switch (role) {
        case MacCoreClientRole::ui: return MacCoreIdentity::serviceIdentifier;
        case MacCoreClientRole::sshAgent: return sshServiceIdentifier;
        case MacCoreClientRole::requester: return requesterServiceIdentifier;
        case MacCoreClientRole::notificationService: return notificationServiceIdentifier;
    }
    return MacCoreIdentity::serviceIdentifier;
}

std::optional<MacCoreClientRole> roleForService(std::string_view service) noexcept {
    // Searches through serviceFor instead of keeping a second table, so the two directions cannot
    // drift apart. The events service is no role's service and therefore yields nullopt.
    for (const auto& [role, raw] : schema::EnumTraits<MacCoreClientRole>::cases) {
        (void)raw;
        if (serviceFor(role) == service) {
            return role;
        }
    }
    return std::nullopt;
}

std::string_view peerIdentifier(MacCoreClientRole role) noexcept {
    switch (role) {
        case MacCoreClientRole::ui: return appIdentifier;
        case MacCoreClientRole::sshAgent: return "me.qlx.velthor.keyporter";
        case MacCoreClientRole::requester: return "me.qlx.velthor.requester";
        case MacCoreClientRole::notificationService: return "me.qlx.velthor.bellhop";
    }
    return appIdentifier;
}

// Must name the same program as peerIdentifier does for a role; sshAgent, for example, is the
// keyporter in both.
platform::BundleExecutable peerExecutable(MacCoreClientRole role) noexcept {
    switch (role) {
        case MacCoreClientRole::ui: return platform::BundleExecutable::app;
        case MacCoreClientRole::sshAgent: return platform::BundleExecutable::keyporter;
        case MacCoreClientRole::requester: return platform::BundleExecutable::requester;
        case MacCoreClientRole::notificationService: return platform::BundleExecutable::bellhop;
    }
    return platform::BundleExecutable::app;
}

std::size_t maximumReplyBytes(MacCoreClientRole role) noexcept {
    return role == MacCoreClientRole::requester ? 2 * maximumMessageBytes : maximumMessageBytes;
}

std::string requirement(std::string_view bundleID) {
    static constexpr std::string_view head = "anchor apple generic and identifier \"";
    static constexpr std::string_view tail =
        "\" and certificate leaf[subject.OU] = \"K7PW3QZM8T\" and ! "
        "entitlement[\"com.apple.security.get-task-allow\"]";
    std::string text;
    text.reserve(head.size() + bundleID.size() + tail.size());
    text.append(head).append(bundleID).append(tail);
    return text;
}

const std::string& coreRequirement() {
    // A local static is initialized once even when threads race for it, and the returned reference
    // stays valid until the program exits.
    static const std::string value = requirement(appIdentifier);
    return value;
}

const Bytes& handshake() {
    static const Bytes value = [] {
        constexpr std::string_view text = "velthor-core-v1";
        return Bytes(text.begin(), text.end());
    }();
    return value;
}

bool isHandshake(ByteView message) noexcept {
    const Bytes& expected = handshake();
    // The sizes must be compared first: std::equal reads as many bytes of the handshake as the
    // message has, so a longer message would run past its end.
    return message.size() == expected.size() && std::equal(message.begin(), message.end(), expected.begin());
}

std::string sshSocketPath(std::string_view homeDirectory) {
    // "/home/u/" and "/home/u" give the same path. Only one slash is dropped, so "/home/u//" keeps
    // one and ends up with two in a row.
    if (!homeDirectory.empty() && homeDirectory.back() == '/') {
        homeDirectory.remove_suffix(1);
    }
    std::string path(homeDirectory);
    path.append("/Library/Containers/me.qlx.velthor.keyporter/Data/agent.sock");
    return path;
}

void validateSSHSocketPath(std::string_view path) {
    // The empty check comes first because front() needs at least one character. The part that
    // sshSocketPath appends takes 60 bytes, which leaves 43 for the home directory.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos || path.size() > 103) {
        throwMacCoreIPCError(MacCoreIPCErrorCode::invalidRequest);
    }
}

}  // namespace MacCoreIdentity

std::optional<MacCoreWireError> enrollmentWireError(const std::exception_ptr& error) {
    // Any other failure has no wire form of its own; the caller maps it.
    if (const auto code = platform::codeOf<schema::RealmEnrollmentFailureError>(error)) {
        return MacCoreWireError{std::string(MacCoreIdentity::enrollmentErrorDomain), *code};
    }
    return std::nullopt;
}

MacCoreWireError wireError(const std::exception_ptr& error) {
    if (auto enrollment = enrollmentWireError(error)) {
        return std::move(*enrollment);
    }
    // The real reason is dropped here: an invalidRequest raised in the core, code 2, reaches the
    // peer as code 0.
    return MacCoreWireError{std::string(MacCoreIdentity::errorDomain),
                            static_cast<std::int64_t>(MacCoreIPCErrorCode::unavailable)};
}

std::optional<schema::RealmEnrollmentFailure> enrollmentFailure(const MacCoreWireError& error) noexcept {
    // The domain decides before the code, because the numbers overlap: code 1 is an enrollment
    // failure in one domain and unauthorized in the other.
    if (error.domain != MacCoreIdentity::enrollmentErrorDomain) {
        return std::nullopt;
    }
    return schema::fromRawValue<schema::RealmEnrollmentFailure>(error.code);
}

}  // namespace velthor::protocol
