#pragma once
// Shared by the enrollment tests (included by *_test.cpp only): running an
// operation to its end, expecting an enrollment failure, and a world with the
// fake `op` and the test bundle's `enrollment` program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>

#include "enrollment/enrollment_error.hpp"
#include "enrollment/issuance.hpp"
#include "fakes/op/fake_op.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/expect_error.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::enrollment::testing {

template <class T>
T drive(asio::awaitable<T> operation, std::chrono::seconds limit = std::chrono::seconds(30)) {
    asio::io_context context;
    auto body = [operation = std::move(operation)]() mutable { return std::move(operation); };
    return platform::testing::driveUntilFinished(context, std::move(body), limit);
}

template <class Operation>
void expectEnrollmentError(Operation&& operation, EnrollmentAuthorizationErrorCode code,
                           const std::string& context = {}) {
    platform::testing::expectError<EnrollmentAuthorizationError>(std::forward<Operation>(operation), code, context);
}

// The test bundle, whose `enrollment` finds the fake `op`.
inline std::filesystem::path bundleRoot() { return VELTHOR_FAKE_OP_BUNDLE; }
inline std::filesystem::path bundleEnrollment() { return bundleRoot() / "libexec/velthor/enrollment"; }
inline constexpr std::string_view bundleOrigin = "https://enroll.example.test";

// A home with the fake `op`'s state and one vault, and settings that use them.
struct FakeOpWorld {
    platform::testing::TempDirectory home;
    fakes::FakeOp op{home.path()};
    std::string vault = fakes::FakeOp::newIdentifier();
    MacEnrollmentSettings settings;

    FakeOpWorld() {
        op.addVault(vault, "Private");
        settings.cli.candidates = {fakes::FakeOp::program()};
        settings.cli.trustedOwner = ::geteuid();
        settings.home = home.path().string();
        settings.executable = bundleEnrollment();
        settings.realmOrigin = std::string(bundleOrigin);
    }
};

}  // namespace velthor::enrollment::testing

#include <ctime>

#include "crypto/p256.hpp"
#include "identity/credentials.hpp"
#include "identity/enrollment.hpp"
#include "identity/keys.hpp"

namespace velthor::enrollment::testing {

// A device whose enrollment a test opens.
struct TestDevice {
    identity::ApproverSigningKey key{crypto::P256PrivateKey::generate()};
    std::string publicKey() const { return key.identity().publicKeyBase58(); }

    // Opens an enrollment sealed to this device: its document, and the roles
    // of its device credential (verified against the document's root).
    std::pair<identity::RealmEnrollmentDocument, std::vector<identity::RealmRole>> open(
        const std::string& enrollment) const {
        auto document = identity::openRealmEnrollmentEnvelope(
            ByteView(reinterpret_cast<const std::uint8_t*>(enrollment.data()), enrollment.size()), key);
        const auto credential = identity::VelthorIdentity::verifyRealmCredential(
            identity::decodeBase64URL(document.credential), identity::VelthorRootPublicKey(document.rootPublicKey),
            document.realm, static_cast<identity::Seconds>(std::time(nullptr)));
        return {std::move(document), credential.roles};
    }
};

}  // namespace velthor::enrollment::testing
