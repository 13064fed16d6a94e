// Sign requests through an agent socket, keyporter against a stock ssh-agent
// holding the same key, measured alternately by one client in one run: one
// connection to each agent, a 64-byte sign request, the whole reply read.
//
// keyporter's side runs in this process as in the program: the wire bridge's
// server on a socket, the adapter forwarding over the real core sockets to a
// core listener that hands the request to the SSH core controller, which signs
// from a live lease (the first signature made it; no approval afterwards).
// Keys made by ssh-keygen: Ed25519 and RSA-3072 (rsa-sha2-256).
// Reports the median (and 99th percentile) of each agent and their ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "protocol/mac_core_connection.hpp"
#include "protocol/mac_core_listener.hpp"
#include "sshagent/ssh_adapter_runtime.hpp"
#include "core/ssh/testing/in_memory_realm_session.hpp"
#include "base/base64.hpp"
#include "platform/ipc/unix_socket.hpp"

// Times one signature request against two agents that hold the same freshly generated key, and
// reports latency percentiles and their ratio. BM_AgentSign sets everything up on each call: the
// key files, a stock ssh-agent as a child process, and two io_contexts in this process, one thread
// each, for the core side and the adapter side. signFrame builds a single frame and askAgent sends
// it to either socket, so both agents get identical bytes through the same client code. Setup runs
// from the core outwards, and teardown starts at the client sockets and ends at the core, so that
// no side loses what it still calls.
extern char** environ;

namespace {

using namespace velthor;
using namespace velthor::core::ssh;

// An empty publicWire is the sign that key generation failed; the caller tests that field alone.
struct BenchKey {
    std::string privateKey;
    std::string publicLine;
    Bytes publicWire;
};

std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Has ssh-keygen write the pair into the directory and reads both files back. The files stay
// there, since ssh-add later loads the private one by path.
BenchKey makeBenchKey(const std::filesystem::path& directory, const std::string& arguments) {
    const std::filesystem::path file = directory / "key";
    // ssh-keygen asks before it overwrites a file, and with stdin at /dev/null nobody can answer,
    // so an old pair has to go first.
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".pub");
    const std::string command =
        "ssh-keygen -q -N '' -C '' -f '" + file.string() + "' " + arguments + " </dev/null >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    BenchKey key;
    key.privateKey = readWhole(file);
    std::istringstream line(readWhole(file.string() + ".pub"));
    std::string type;
    std::string base64;
    // The .pub line is the type, the base64 blob and perhaps a comment, split by blanks; reading
    // two words leaves the comment out.
    line >> type >> base64;
    key.publicLine = type + " " + base64;
    // A blob that does not decode becomes empty bytes, which the caller treats like a failed
    // ssh-keygen.
    key.publicWire = base::decodeBase64(base64).value_or(Bytes{});
    return key;
}

// Appends an SSH string: a four-byte big-endian length, then the bytes. A 64-byte value gets the
// prefix 00 00 00 40.
void putString(Bytes& out, const Bytes& value) {
    const auto size = static_cast<std::uint32_t>(value.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    out.insert(out.end(), value.begin(), value.end());
}

// An SSH_AGENTC_SIGN_REQUEST frame.
Bytes signFrame(const Bytes& key, const Bytes& data, std::uint32_t flags) {
    // The body is the type byte, the key blob, the data and the flags. With a 51-byte Ed25519 blob
    // and 64 bytes of data that is 1 + 55 + 68 + 4 = 128 bytes, and the outer length makes the
    // frame 132.
    Bytes body{13};
    putString(body, key);
    putString(body, data);
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(flags >> shift));
    Bytes frame;
    putString(frame, body);
    return frame;
}

// Returns a connected socket that the caller closes, or -1 after 200 attempts 10 ms apart, about
// two seconds. The retries cover an agent that has been started but has not bound its socket yet.
int connectAgent(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, so the path stays null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return -1;
}

// A stream socket may deliver a reply in pieces, so this loops until size bytes are in. End of
// stream or an error before that gives false.
bool readAll(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One request and its reply; the reply's message type, or -1.
int askAgent(int fd, const Bytes& frame) {
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return -1;
    std::uint8_t header[4];
    if (!readAll(fd, header, 4)) return -1;
    // The length is big-endian: 00 00 00 58 means 88 bytes. The upper bytes are widened before the
    // shift, so a high first byte cannot run into the sign bit of an int.
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | header[3];
    std::vector<std::uint8_t> body(length);
    // A length of zero is refused because there would be no type byte to return.
    if (length == 0 || !readAll(fd, body.data(), length)) return -1;
    return body[0];
}

// Sorts its own copy, so the caller's samples keep their order. The index is size times fraction,
// cut to an integer: ten values at 0.5 give index 5, the sixth smallest. The clamp keeps a
// fraction of 1 on the last element.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(values.size() * fraction))];
}

// Google Benchmark may call this several times while it settles on an iteration count, and each
// call repeats the whole setup and teardown outside the timed loop.
void BM_AgentSign(benchmark::State& state, const std::string& keygenArguments, std::uint32_t flags) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velthor-agent-bench-XXXXXX").string();
    // mkdtemp writes the final name into pattern itself, so the path may be taken from it only
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path temp = pattern;
    const BenchKey key = makeBenchKey(temp, keygenArguments);
    if (key.publicWire.empty()) {
        state.SkipWithError("ssh-keygen failed");
        return;
    }

    // The stock agent, in the foreground of a child we stop at the end, with the key.
    const std::filesystem::path stockSocket = temp / "stock.sock";
    const std::string stockPath = stockSocket.string();
    // Without -D ssh-agent would fork and its parent exit, and stockPid would no longer name the
    // agent that the teardown has to signal.
    char* agentArgv[] = {const_cast<char*>("ssh-agent"), const_cast<char*>("-D"), const_cast<char*>("-a"),
                         const_cast<char*>(stockPath.c_str()), nullptr};
    pid_t stockPid = 0;
    if (::posix_spawnp(&stockPid, "ssh-agent", nullptr, nullptr, agentArgv, environ) != 0) {
        state.SkipWithError("ssh-agent did not start");
        return;
    }
    // Connecting comes before ssh-add because its retries wait for the socket to exist, which
    // ssh-add needs at once.
    const int stock = connectAgent(stockSocket);
    const std::string addKey =
        "SSH_AUTH_SOCK='" + stockPath + "' ssh-add -q '" + (temp / "key").string() + "' >/dev/null 2>&1";
    if (stock < 0 || std::system(addKey.c_str()) != 0) {
        state.SkipWithError("ssh-agent or ssh-add failed");
    }

    // The core: its listener and the SSH core controller over an in-memory session.
    const std::filesystem::path runtimeDirectory = temp / "velthor";
    std::filesystem::create_directory(runtimeDirectory);
    ::chmod(runtimeDirectory.c_str(), 0700);
    boost::asio::io_context coreLoop;
    platform::async::ContinuousClock clock;
    auto session = std::make_shared<testing::InMemoryRealmSSHSession>();
    session->keys = {ReplicaSSHKey{.item = "i", .publicKey = key.publicLine, .title = "bench", .vault = "v"}};
    // The answer refers to the local key, which is valid because the core thread is joined before
    // this function returns.
    session->answer = [&](const identity::RealmOperation&) {
        return testing::sshResponse(identity::RealmOutcome::approved, identity::RealmResultKind::sshKey,
                                    base::asBytes(key.privateKey), 4'000'000'000);
    };
    const double wallNow = static_cast<double>(std::time(nullptr));
    const auto signing = testing::makeSigningCore(coreLoop.get_executor(), clock, session, wallNow);
    // Client and listener are the same process here, so the executable allowed for the sshAgent
    // role is this program itself.
    std::map<std::string, std::vector<std::filesystem::path>, std::less<>> allowed{
        {std::string(protocol::MacCoreIdentity::serviceFor(protocol::MacCoreClientRole::sshAgent)), {"/proc/self/exe"}}};
    auto handler = [controller = signing.controller](protocol::MacCoreClientRole role, Bytes request) {
        return controller->handleSSHCoreRequest(std::move(request), role);
    };
    protocol::MacCoreListener listener(coreLoop.get_executor(), handler,
                                  std::make_shared<platform::ipc::ExecutablePeerPolicy>(std::move(allowed)),
                                  platform::Logger("bench"));
    listener.resume(runtimeDirectory);
    // Without the guard, run() would return as soon as the loop had nothing pending.
    auto coreWork = boost::asio::make_work_guard(coreLoop);
    std::thread coreThread([&] { coreLoop.run(); });

    // keyporter: the adapter on its own loop, the wire bridge's server on the main socket.
    boost::asio::io_context agentLoop;
    // Uses the directory the listener was resumed on, which is how a request from the adapter
    // finds the core above.
    auto perform = [&](Bytes request, platform::async::Clock::Duration timeout) -> asio::awaitable<Bytes> {
        co_return co_await protocol::MacCoreConnection::perform(std::move(request), timeout,
                                                           protocol::MacCoreClientRole::sshAgent, runtimeDirectory, clock);
    };
    sshagent::SSHAdapterRuntime adapter(agentLoop.get_executor(), {.perform = perform, .clock = clock, .wire = {}});
    // The wire server receives two bare callbacks and no adapter object, so the adapter is
    // published here before the server starts, and withdrawn only after the server has stopped and
    // the agent thread has ended.
    sshagent::SSHAdapterRuntime::shared() = &adapter;
    const std::string ourSocket = sshagent::keyporterSocketPath(runtimeDirectory).string();
    const std::uint64_t handle = VelthorWireStart(reinterpret_cast<const std::uint8_t*>(ourSocket.data()),
                                                  static_cast<std::int64_t>(ourSocket.size()), 0,
                                                  &sshagent::SSHAdapterRuntime::handleWireRequest,
                                                  &sshagent::SSHAdapterRuntime::handleWireCancel);
    auto agentWork = boost::asio::make_work_guard(agentLoop);
    std::thread agentThread([&] { agentLoop.run(); });

    // A handle of 0 means the server did not start, so there is no point in spending the
    // connection retries.
    const int ours = handle == 0 ? -1 : connectAgent(ourSocket);
    const Bytes request = signFrame(key.publicWire, Bytes(64, 0x5A), flags);
    // The agent protocol's type for a reply that carries a signature; a refusal comes back with
    // another type.
    constexpr int signResponse = 14;
    std::vector<double> ourMicros;
    std::vector<double> stockMicros;
    if (ours < 0 || stock < 0) {
        state.SkipWithError(ours < 0 ? "keyporter's socket did not open" : "the stock agent did not open");
    } else if (askAgent(stock, request) != signResponse) {
        state.SkipWithError("the stock agent did not sign");
    } else if (askAgent(ours, request) != signResponse) {  // the first one makes the lease
        state.SkipWithError("keyporter did not sign");
    } else {
        // Both agents are asked in every iteration, so a change in machine load falls on both. The
        // benchmark's own time column therefore covers the pair; the separate figures are in the
        // counters.
        for (auto _ : state) {
            auto start = std::chrono::steady_clock::now();
            const int ourReply = askAgent(ours, request);
            auto middle = std::chrono::steady_clock::now();
            const int stockReply = askAgent(stock, request);
            auto end = std::chrono::steady_clock::now();
            if (ourReply != signResponse || stockReply != signResponse) {
                state.SkipWithError("a sign request failed");
                break;
            }
            // The middle timestamp ends one measurement and starts the other, and both samples are
            // stored together, so the two vectors stay equally long.
            ourMicros.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
            stockMicros.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
        }
    }
    // No samples exist when the run was skipped, and the ratio would then divide zero by zero.
    if (!ourMicros.empty()) {
        state.counters["keyporter_p50_us"] = percentile(ourMicros, 0.5);
        state.counters["keyporter_p99_us"] = percentile(ourMicros, 0.99);
        state.counters["stock_p50_us"] = percentile(stockMicros, 0.5);
        state.counters["stock_p99_us"] = percentile(stockMicros, 0.99);
        state.counters["p50_ratio"] = percentile(ourMicros, 0.5) / percentile(stockMicros, 0.5);
        // Includes the untimed first signature, so 1 means that its approval served the whole run.
        state.counters["approvals"] = static_cast<double>(session->requests.size());
    }

    if (ours >= 0) ::close(ours);
    if (stock >= 0) ::close(stock);
    // The server stops before its adapter's loop does, so no new request arrives at a loop that is
    // ending.
    VelthorWireStop(handle);
    agentWork.reset();
    // Dropping the guard only lets run() return once its work is done; stop() ends it even with
    // operations pending, so the join cannot wait on them.
    agentLoop.stop();
    agentThread.join();
    sshagent::SSHAdapterRuntime::shared() = nullptr;
    listener.invalidate();
    coreWork.reset();
    coreLoop.stop();
    coreThread.join();
    ::kill(stockPid, SIGTERM);
    ::waitpid(stockPid, nullptr, 0);
    std::filesystem::remove_all(temp);
}

BENCHMARK_CAPTURE(BM_AgentSign, ed25519, std::string("-t ed25519"), 0U)->Unit(benchmark::kMicrosecond);
// Flag 2 asks for a SHA-256 signature from an RSA key; Ed25519 has no such choice and passes 0.
BENCHMARK_CAPTURE(BM_AgentSign, rsa3072_sha256, std::string("-t rsa -b 3072"), 2U)->Unit(benchmark::kMicrosecond);

}  // namespace
