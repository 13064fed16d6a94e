/*
 * Checks the fixed facts both ends of the core's local protocol rely on: role texts, service
 * names, peer identities, size limits, code requirements, the handshake, the socket path and the
 * error codes. Expected values are mainly written as literals, so changing a constant in the
 * tested code makes a test fail. Many rejected inputs sit one step away from a good value. The
 * tests share no state.
 */
#include "protocol/mac_core_identity.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/testing/expect_error.hpp"
#include "schema/failures.hpp"

namespace velthor::protocol {
namespace {

using platform::testing::expectError;
using Role = MacCoreClientRole;

TEST(MacCoreClientRoleTest, OnlyTheFourRawTextsGiveARole) {
    EXPECT_EQ(macCoreClientRole("ui"), Role::ui);
    EXPECT_EQ(macCoreClientRole("sshAgent"), Role::sshAgent);
    EXPECT_EQ(macCoreClientRole("requester"), Role::requester);
    EXPECT_EQ(macCoreClientRole("notificationService"), Role::notificationService);
    // The match is exact. A looser rule would let some of these through: "UI" if case were folded,
    // "ssh" if a prefix were enough, " ui" if spaces were trimmed.
    for (const char* text : {"UI", "ssh", "Requester", "notificationservice", "", " ui"}) {
        EXPECT_FALSE(macCoreClientRole(text).has_value()) << text;
    }
    EXPECT_EQ(rawValue(Role::sshAgent), "sshAgent");
}

// Each role's service, peer identifier, peer executable and reply limit.
TEST(MacCoreIdentityTest, RoleTable) {
    struct Row {
        Role role;
        std::string_view service;
        std::string_view peer;
        platform::BundleExecutable executable;
        std::size_t replyLimit;
    };
    // A service name cannot be derived from the role's raw text: ui has no suffix, sshAgent ends
    // in "ssh" and notificationService in "notification". The requester alone has a doubled reply
    // limit, 2 x 1,048,576 = 2,097,152 bytes.
    const Row rows[] = {
        {Role::ui, "me.qlx.velthor.core", "me.qlx.velthor", platform::BundleExecutable::app, 1'048'576},
        {Role::sshAgent, "me.qlx.velthor.core.ssh", "me.qlx.velthor.keyporter", platform::BundleExecutable::keyporter,
         1'048'576},
        {Role::requester, "me.qlx.velthor.core.requester", "me.qlx.velthor.requester",
         platform::BundleExecutable::requester, 2'097'152},
        {Role::notificationService, "me.qlx.velthor.core.notification", "me.qlx.velthor.bellhop",
         platform::BundleExecutable::bellhop, 1'048'576},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.role)));
        EXPECT_EQ(MacCoreIdentity::serviceFor(row.role), row.service);
        EXPECT_EQ(MacCoreIdentity::roleForService(row.service), row.role);
        EXPECT_EQ(MacCoreIdentity::peerIdentifier(row.role), row.peer);
        EXPECT_EQ(MacCoreIdentity::peerExecutable(row.role), row.executable);
        EXPECT_EQ(MacCoreIdentity::maximumReplyBytes(row.role), row.replyLimit);
    }
    EXPECT_EQ(MacCoreIdentity::serviceIdentifier, "me.qlx.velthor.core");
    EXPECT_EQ(MacCoreIdentity::sshServiceIdentifier, "me.qlx.velthor.core.ssh");
    EXPECT_EQ(MacCoreIdentity::requesterServiceIdentifier, "me.qlx.velthor.core.requester");
    EXPECT_EQ(MacCoreIdentity::notificationServiceIdentifier, "me.qlx.velthor.core.notification");
    EXPECT_EQ(MacCoreIdentity::maximumMessageBytes, 1'048'576U);
    // The events service has a name but no role, so the lookup must come back empty instead of
    // falling back to ui.
    EXPECT_FALSE(MacCoreIdentity::roleForService(MacCoreIdentity::eventsServiceIdentifier).has_value());
    // This name begins with the ui service's full name, so a prefix comparison would give ui.
    EXPECT_FALSE(MacCoreIdentity::roleForService("me.qlx.velthor.core.sock").has_value());
}

TEST(MacCoreIdentityTest, RequirementJoinsTheFixedPiecesAroundTheIdentifier) {
    const std::string requester = MacCoreIdentity::requirement("me.qlx.velthor.requester");
    EXPECT_EQ(requester,
              "anchor apple generic and identifier \"me.qlx.velthor.requester\" and certificate "
              "leaf[subject.OU] = \"K7PW3QZM8T\" and ! entitlement[\"com.apple.security.get-task-allow\"]");
    // The text through the opening quote, the identifier, then the rest from the closing quote: 37
    // + 24 + 104 = 165 characters.
    EXPECT_EQ(requester.size(), 37U + 24U + 104U);
    // The identifier goes in unchanged, without escaping.
    EXPECT_EQ(MacCoreIdentity::requirement("a\"b").size(), 37U + 3U + 104U);
    EXPECT_EQ(MacCoreIdentity::requirement("").size(), 141U);
    EXPECT_EQ(MacCoreIdentity::coreRequirement(), MacCoreIdentity::requirement("me.qlx.velthor"));
    EXPECT_EQ(&MacCoreIdentity::coreRequirement(), &MacCoreIdentity::coreRequirement());
}

TEST(MacCoreIdentityTest, HandshakeIsExactlyTheFifteenBytes) {
    const Bytes& handshake = MacCoreIdentity::handshake();
    EXPECT_EQ(std::string(handshake.begin(), handshake.end()), "velthor-core-v1");
    EXPECT_EQ(handshake.size(), 15U);
    EXPECT_TRUE(MacCoreIdentity::isHandshake(handshake));

    // A trailing zero gives 16 bytes that a comparison of C strings would still take as equal.
    Bytes withZero = handshake;
    withZero.push_back(0);
    // Still 15 bytes but ending in "v2", which a check of the length alone would let through.
    Bytes lastByteChanged = handshake;
    lastByteChanged.back() = '2';
    const Bytes shorter(handshake.begin(), handshake.end() - 1);
    for (const Bytes& other : {withZero, lastByteChanged, shorter, Bytes{}}) {
        EXPECT_FALSE(MacCoreIdentity::isHandshake(other));
        EXPECT_NE(other, handshake);
    }
}

TEST(MacCoreIdentityTest, SSHSocketPathDropsOneTrailingSlash) {
    constexpr std::string_view suffix = "/Library/Containers/me.qlx.velthor.keyporter/Data/agent.sock";
    struct Row {
        const char* home;
        std::string expected;
    };
    // The suffix brings its own leading slash, so one trailing slash of the home is removed before
    // joining. A home ending in two slashes keeps one, giving "//" before Library. "/" is reduced
    // to nothing and gives the same path as an empty home.
    const Row rows[] = {
        {"/Users/ann", "/Users/ann" + std::string(suffix)},
        {"/Users/ann/", "/Users/ann" + std::string(suffix)},
        {"/Users/ann//", "/Users/ann/" + std::string(suffix)},
        {"", std::string(suffix)},
        {"/", std::string(suffix)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(MacCoreIdentity::sshSocketPath(row.home), row.expected) << row.home;
    }
}

TEST(MacCoreIdentityTest, SSHSocketPathValidation) {
    // A Unix socket address on macOS holds 104 path bytes including the closing zero, which leaves
    // 103 for the path: 1 + 102 fits, 1 + 103 does not.
    const std::string at103 = "/" + std::string(102, 'a');
    const std::string at104 = "/" + std::string(103, 'a');
    // 51 two-byte characters plus "/": 103 bytes but 52 characters; one more is 105 bytes.
    std::string nonAscii103 = "/";
    for (int i = 0; i < 51; ++i) nonAscii103 += "\xC3\xA9";
    // Counted in characters this would be 53 and pass, so its refusal shows that the limit counts
    // bytes.
    const std::string nonAscii105 = nonAscii103 + "\xC3\xA9";
    // The zero is appended as a char because a literal would end there when turned into a string.
    // A C call would read this path as "/tmp/a".
    const std::string withZero = std::string("/tmp/a") + '\0' + "b";

    for (const std::string& path : {at103, nonAscii103, std::string("/")}) {
        EXPECT_NO_THROW(MacCoreIdentity::validateSSHSocketPath(path)) << path;
    }
    for (const std::string& path : {at104, nonAscii105, withZero, std::string("tmp/agent.sock"), std::string()}) {
        expectError<MacCoreIPCError>([&] { MacCoreIdentity::validateSSHSocketPath(path); },
                                     MacCoreIPCErrorCode::invalidRequest, path);
    }
}

// The numbers are pinned one by one because inserting or reordering an enumerator could shift the
// others.
TEST(MacCoreIPCErrorTest, RawValuesAreTheWireCodes) {
    EXPECT_EQ(MacCoreIPCError(MacCoreIPCErrorCode::unavailable).rawValue(), 0);
    EXPECT_EQ(MacCoreIPCError(MacCoreIPCErrorCode::unauthorized).rawValue(), 1);
    EXPECT_EQ(MacCoreIPCError(MacCoreIPCErrorCode::invalidRequest).rawValue(), 2);
    EXPECT_EQ(MacCoreIPCError(MacCoreIPCErrorCode::deadline).rawValue(), 3);
    EXPECT_NE(MacCoreIPCError(MacCoreIPCErrorCode::deadline), MacCoreIPCError(MacCoreIPCErrorCode::unavailable));
}

std::exception_ptr enrollmentError(schema::RealmEnrollmentFailure failure) {
    return std::make_exception_ptr(schema::RealmEnrollmentFailureError(failure));
}

TEST(MacCoreWireErrorTest, OnlyEnrollmentFailuresKeepTheirKind) {
    using schema::RealmEnrollmentFailure;
    const std::string domain(MacCoreIdentity::enrollmentErrorDomain);
    EXPECT_EQ(domain, "me.qlx.velthor.core.enrollment");
    EXPECT_EQ(wireError(enrollmentError(RealmEnrollmentFailure::forAnotherDevice)), (MacCoreWireError{domain, 1}));
    EXPECT_EQ(wireError(enrollmentError(RealmEnrollmentFailure::unreadable)), (MacCoreWireError{domain, 2}));
    EXPECT_EQ(wireError(enrollmentError(RealmEnrollmentFailure::macRequiresSeparateToken)),
              (MacCoreWireError{domain, 3}));

    const MacCoreWireError unavailable{std::string(MacCoreIdentity::errorDomain), 0};
    // One protocol error with a code of its own, one standard exception and one int, which a catch
    // of std::exception would miss. All come out as code 0, so unauthorized loses its code 1 here.
    for (const auto& other : {std::make_exception_ptr(MacCoreIPCError(MacCoreIPCErrorCode::unauthorized)),
                              std::make_exception_ptr(std::runtime_error("anything")),
                              std::make_exception_ptr(42)}) {
        EXPECT_EQ(wireError(other), unavailable);
        EXPECT_FALSE(enrollmentWireError(other).has_value());
    }
}

TEST(MacCoreWireErrorTest, ReceivedEnrollmentCodesTurnBackIntoCases) {
    const std::string domain(MacCoreIdentity::enrollmentErrorDomain);
    EXPECT_EQ(enrollmentFailure({domain, 1}), schema::RealmEnrollmentFailure::forAnotherDevice);
    EXPECT_EQ(enrollmentFailure({domain, 2}), schema::RealmEnrollmentFailure::unreadable);
    EXPECT_EQ(enrollmentFailure({domain, 3}), schema::RealmEnrollmentFailure::macRequiresSeparateToken);
    // 0 and 4 lie just outside the valid 1 to 3. A bare cast of a received code would yield a
    // value with no enumerator.
    EXPECT_FALSE(enrollmentFailure({domain, 0}).has_value());
    EXPECT_FALSE(enrollmentFailure({domain, 4}).has_value());
    // Code 2 has a meaning in both domains, invalidRequest in one and unreadable in the other, so
    // the domain has to match as well.
    EXPECT_FALSE(enrollmentFailure({std::string(MacCoreIdentity::errorDomain), 2}).has_value());
    EXPECT_FALSE(enrollmentFailure({"me.qlx.velthor.core.Enrollment", 2}).has_value());
}

}  // namespace
}  // namespace velthor::protocol
