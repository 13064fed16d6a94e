// Signatures made through the whole core path (the controller, the realm side,
// a lease granted by an approval that exported the key, the crypto archive)
// checked by OpenSSH: ssh-keygen -Y check-novalidate over SSHSIG envelopes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "core/ssh/realm_ssh.hpp"
#include "core/ssh/ssh_core_controller.hpp"
#include "core/ssh/testing/in_memory_realm_session.hpp"
#include "core/ssh/testing/ssh_test_support.hpp"
#include "base/base64.hpp"
#include "core/archive/test_support.hpp"
#include "sshagent/wire/ssh_wire.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::core::ssh {
namespace {

namespace tools = core::archive::testing;
using platform::async::TestLoop;

constexpr std::string_view sshsigNamespace = "velthor-ssh-core";

Bytes sha512(std::string_view data) {
    Bytes digest(64);
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha512(), nullptr);
    return digest;
}

// The bytes an SSHSIG signature covers (OpenSSH PROTOCOL.sshsig).
Bytes sshsigSignedData(std::string_view message) {
    sshagent::wire::WireWriter writer;
    writer.raw(base::asBytes("SSHSIG"));
    writer.string(sshsigNamespace);
    writer.string(std::string_view());
    writer.string(std::string_view("sha512"));
    writer.string(sha512(message));
    return writer.take();
}

std::string sshsigArmor(const Bytes& publicWire, const Bytes& signatureBlob) {
    sshagent::wire::WireWriter writer;
    writer.raw(base::asBytes("SSHSIG"));
    writer.uint32(1);
    writer.string(publicWire);
    writer.string(sshsigNamespace);
    writer.string(std::string_view());
    writer.string(std::string_view("sha512"));
    writer.string(signatureBlob);
    const std::string base64 = base::encodeBase64(writer.bytes());
    std::string armored = "-----BEGIN SSH SIGNATURE-----\n";
    for (std::size_t i = 0; i < base64.size(); i += 70) {
        armored += base64.substr(i, 70) + "\n";
    }
    return armored + "-----END SSH SIGNATURE-----\n";
}

TEST(SSHCoreSignatures, WholeCorePathVerifiesWithOpenSSH) {
    if (!tools::haveTool("ssh-keygen")) {
        GTEST_SKIP() << "ssh-keygen (openssh-client) is not installed";
    }
    tools::ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const std::string message = "signed through the SSH core";
    tools::writeFile(scratch.file("message"), message);
    const Bytes signedData = sshsigSignedData(message);

    struct Case {
        std::string name;
        std::string arguments;
        std::vector<std::uint32_t> flags;
    };
    const Case cases[] = {{"ed25519", "-t ed25519", {0}}, {"rsa", "-t rsa -b 3072", {2, 4, 2}}};
    for (const Case& c : cases) {
        const auto key = tools::sshKeygen(scratch, c.name, c.arguments);
        ASSERT_TRUE(key) << c.name;

        TestLoop loop;
        const double wall = 1'700'000'000.0;
        auto session = std::make_shared<testing::InMemoryRealmSSHSession>();
        session->keys = {ReplicaSSHKey{.item = "i", .publicKey = key->publicLine, .title = c.name, .vault = "v"}};
        const std::string privateKey = key->privateKey;
        session->answer = [&](const identity::RealmOperation&) {
            return testing::sshResponse(identity::RealmOutcome::approved, identity::RealmResultKind::sshKey,
                                        base::asBytes(privateKey), static_cast<identity::Seconds>(wall + 60));
        };
        const auto [runtime, controller] = testing::makeSigningCore(loop.executor(), loop.clock(), session, wall);

        for (std::size_t i = 0; i < c.flags.size(); ++i) {
            const Bytes request = testing::sshRequest(
                protocol::ssh_operation::Sign{.publicKey = key->publicWire, .payload = signedData, .flags = c.flags[i]});
            const Bytes signature = loop.run(controller->handleSSHCoreRequest(request, protocol::MacCoreClientRole::sshAgent));
            const std::string path = scratch.file(c.name + "-" + std::to_string(i) + ".sig");
            tools::writeFile(path, sshsigArmor(key->publicWire, signature));
            EXPECT_EQ(tools::runWithInput("ssh-keygen -Y check-novalidate -n " + std::string(sshsigNamespace) + " -s " +
                                              tools::shellQuote(path),
                                          scratch.file("message")),
                      0)
                << c.name << " flags " << c.flags[i] << ": OpenSSH refused the signature";
        }
        // The first signature was approved; the others came from the lease.
        EXPECT_EQ(session->requests.size(), 1U) << c.name;
        EXPECT_EQ(loop.run(runtime->leaseCount()), 1U);
    }
}

}  // namespace
}  // namespace velthor::core::ssh
