// Signing from a live lease through the SSH core controller (no approval): the
// sign request's admission and decoding, the controller and realm-side actor
// hops, the lease lookup and the native "sign" call through the crypto
// archive. Keys made by ssh-keygen: Ed25519 and RSA-3072 (rsa-sha2-256).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/ssh/realm_ssh.hpp"
#include "core/ssh/ssh_core_controller.hpp"
#include "core/ssh/testing/in_memory_realm_session.hpp"
#include "base/base64.hpp"
#include "platform/async/test_loop.hpp"

namespace {

using namespace velthor;
using namespace velthor::core::ssh;

// Measures a signature served from an existing lease by calling the controller directly, with no
// agent socket or wire protocol in between. makeKey generates a key pair and returns it in memory,
// and signFromLease puts it behind an in-memory session that approves on request. One untimed call
// obtains the approval; the timed loop then repeats the same encoded request. The session's
// request count shows at the end whether the loop stayed on that one lease.
struct Key {
    std::string privateKey;
    std::string publicLine;
    Bytes publicWire;
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Key makeKey(const std::string& arguments) {
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / "velthor-ssh-core-bench";
    std::filesystem::create_directories(directory);
    const std::filesystem::path file = directory / "key";
    // The directory name is fixed, so an interrupted run may have left a key there, and ssh-keygen
    // would ask before overwriting it.
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".pub");
    const std::string command = "ssh-keygen -q -N '' -C '' -f '" + file.string() + "' " + arguments + " </dev/null >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    Key key;
    key.privateKey = readFile(file);
    std::istringstream line(readFile(file.string() + ".pub"));
    std::string type;
    std::string base64;
    line >> type >> base64;
    key.publicLine = type + " " + base64;
    key.publicWire = base::decodeBase64(base64).value_or(Bytes{});
    // Everything needed is in memory by now, so the private key does not stay on disk during the
    // measurement.
    std::filesystem::remove_all(directory);
    return key;
}

void signFromLease(benchmark::State& state, const std::string& arguments, std::uint32_t flags) {
    const Key key = makeKey(arguments);
    // Covers both a failed ssh-keygen and a public blob that did not decode.
    if (key.publicWire.empty()) {
        state.SkipWithError("ssh-keygen failed");
        return;
    }
    platform::async::TestLoop loop;
    auto session = std::make_shared<testing::InMemoryRealmSSHSession>();
    session->keys = {ReplicaSSHKey{.item = "i", .publicKey = key.publicLine, .title = "bench", .vault = "v"}};
    // Hands out the private key as an approved result. It runs when a request reaches the session,
    // which a live lease avoids.
    session->answer = [&](const identity::RealmOperation&) {
        return testing::sshResponse(identity::RealmOutcome::approved, identity::RealmResultKind::sshKey,
                                    base::asBytes(key.privateKey), 2'000'000'000);
    };
    // The last argument is the wall time, a constant here, so the run does not depend on the
    // machine's clock.
    const auto [runtime, controller] = testing::makeSigningCore(loop.executor(), loop.clock(), session, 1'700'000'000.0);
    // Encoded once outside the loop, so the timing covers decoding the request but not building
    // it.
    const Bytes request =
        protocol::MacSSHCoreRequest(protocol::ssh_operation::Sign{.publicKey = key.publicWire, .payload = Bytes(64, 0x5A), .flags = flags})
            .encoded();
    loop.run(controller->handleSSHCoreRequest(request, protocol::MacCoreClientRole::sshAgent));  // the approval: a lease
    for (auto _ : state) {
        benchmark::DoNotOptimize(loop.run(controller->handleSSHCoreRequest(request, protocol::MacCoreClientRole::sshAgent)));
    }
    // Exactly one request is expected, the approval before the loop. A count of 2 would mean that
    // a timed signature had gone back to the session and that the figure mixes in approval work.
    if (session->requests.size() != 1) {
        state.SkipWithError("a signature left the lease");
    }
}

void BM_SignFromLeaseEd25519(benchmark::State& state) { signFromLease(state, "-t ed25519", 0); }
// Flag 2 selects the SHA-256 signature for RSA.
void BM_SignFromLeaseRSA3072(benchmark::State& state) { signFromLease(state, "-t rsa -b 3072", 2); }

BENCHMARK(BM_SignFromLeaseEd25519)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignFromLeaseRSA3072)->Unit(benchmark::kMicrosecond);

}  // namespace
