// The harness of keyporter_process_harness.hpp; built into the test executable only.
#include "sshagent/testing/keyporter_process_harness.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "protocol/mac_core_listener.hpp"
#include "protocol/ssh_request.hpp"
#include "sshagent/ssh_adapter_runtime.hpp"
#include "base/base64.hpp"
#include "sshagent/server/testing/agent_test_support.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/temp_directory.hpp"
#include "schema/json_codec.hpp"

namespace velthor::sshagent::testing {

using namespace std::chrono_literals;
namespace operation = protocol::ssh_operation;

// Declaration order matters here: members are destroyed in reverse, so the listener goes before
// the loop whose executor it holds, and the temporary directory goes last. The thread must have
// been joined by then, because destroying a joinable std::thread terminates the process.
struct KeyporterProcessHarness::State {
    platform::testing::TempDirectory temp;
    std::filesystem::path runtime = temp / "velthor";
    sshagent::server::testing::TestEd25519Key key;
    schema::Uuid epoch = schema::Uuid::random();
    // Atomic because the loop's thread raises it in handle() while the test's thread reads it
    // through signs().
    std::atomic<int> signs{0};
    platform::async::ContinuousClock clock;
    asio::io_context loop;
    std::unique_ptr<protocol::MacCoreListener> listener;
    std::thread serving;
    // Zero means no child is running. The destructor has to test for it, since kill() with pid 0
    // would signal the test's whole process group.
    pid_t pid = 0;

    // Runs on the serving thread. Most replies are JSON text turned into bytes at the end; a sign
    // request returns the raw signature bytes instead.
    asio::awaitable<Bytes> handle(protocol::MacCoreClientRole role, Bytes bytes) {
        if (role != protocol::MacCoreClientRole::sshAgent) throw protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::unauthorized);
        protocol::MacSSHCoreRequest request = protocol::MacSSHCoreRequest::decode(bytes);
        std::string reply;
        if (auto* ready = std::get_if<operation::AdapterReady>(&request.operation)) {
            reply = schema::encodeJsonText(protocol::MacSSHAdapterSession{.adapter = ready->epoch, .core = epoch});
        } else if (std::holds_alternative<operation::NextSetup>(request.operation)) {
            co_await clock.sleepFor(60s);  // no setup; the agent's 10 s poll ends first
            reply = "\"none\"";
        } else if (std::holds_alternative<operation::SetupResult>(request.operation)) {
            reply = "false";
        } else if (std::holds_alternative<operation::List>(request.operation)) {
            reply = R"([{"blob":")" + base::encodeBase64(key.blob()) + R"(","format":"ssh-ed25519","comment":"vault key"}])";
        } else if (auto* sign = std::get_if<operation::Sign>(&request.operation)) {
            // Counted before the check, so a sign request refused for its key or flags raises the
            // count too.
            ++signs;
            if (sign->publicKey != key.blob() || sign->flags != 0) throw protocol::SSHCoreError(protocol::SSHCoreErrorCode::rejected);
            co_return key.signature(sign->payload);
        } else {
            throw protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::unauthorized);
        }
        co_return Bytes(reply.begin(), reply.end());
    }
};

// The order is fixed by what the program needs on arrival: private directories first, then a
// listener that is resumed and served, and only then the spawn.
KeyporterProcessHarness::KeyporterProcessHarness() : state_(std::make_unique<State>()) {
    State& s = *state_;
    ::chmod(s.temp.path().c_str(), 0700);
    std::filesystem::create_directory(s.runtime);
    ::chmod(s.runtime.c_str(), 0700);

    auto handler = [&s](protocol::MacCoreClientRole role, Bytes request) { return s.handle(role, std::move(request)); };
    // The handler refers to the State by reference, which holds because the State lives on the
    // heap and the destructor joins the serving thread before freeing it.
    s.listener = std::make_unique<protocol::MacCoreListener>(s.loop.get_executor(), handler,
                                                        protocol::bundlePeerPolicy(platform::Bundle(VELTHOR_BUILD_DIR)));
    s.listener->resume(s.runtime);
    // io_context::run() returns once no work is left, so the thread starts after the listener has
    // been resumed.
    s.serving = std::thread([&s] { s.loop.run(); });

    const std::string program = std::string(VELTHOR_BUILD_DIR) + "/libexec/velthor/keyporter";
    // These three entries are the child's entire environment; nothing is inherited from the test
    // process.
    std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + s.temp.path().string(),
                                         "HOME=" + s.temp.path().string(), "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> envp;
    // The pointers lead into the strings of `environment`, so that vector must be complete before
    // this loop and stay unchanged until the spawn.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // posix_spawn returns an error number and leaves the pid unspecified on failure, hence the
    // reset to 0.
    if (::posix_spawn(&s.pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) s.pid = 0;
    // 500 rounds of 20 ms make the 10 s limit. Running out of rounds is not reported; the test
    // finds the socket absent.
    for (int i = 0; s.pid != 0 && i < 500 && !std::filesystem::is_socket(socket()); ++i)
        std::this_thread::sleep_for(20ms);
}

// The child is ended and reaped while the core still answers, so it does not lose its listener
// before it exits. waitpid has no time limit and relies on the program ending on SIGTERM.
KeyporterProcessHarness::~KeyporterProcessHarness() {
    State& s = *state_;
    if (s.pid != 0) {
        ::kill(s.pid, SIGTERM);
        ::waitpid(s.pid, nullptr, 0);
    }
    s.listener->invalidate();
    // stop() makes run() return without waiting for pending work, such as a NextSetup handler in
    // its 60 s sleep, which could otherwise hold up the join.
    s.loop.stop();
    s.serving.join();
}

const std::filesystem::path& KeyporterProcessHarness::directory() const noexcept { return state_->temp.path(); }

std::filesystem::path KeyporterProcessHarness::socket() const { return keyporterSocketPath(state_->runtime); }

Bytes KeyporterProcessHarness::keyBlob() const { return state_->key.blob(); }

std::string KeyporterProcessHarness::publicKeyText() const {
    return "ssh-ed25519 " + base::encodeBase64(state_->key.blob());
}

int KeyporterProcessHarness::signs() const noexcept { return state_->signs.load(); }

// Only standard output is captured; standard error still goes where the test's own does. The
// output is handled as text in chunks of up to 511 characters.
std::pair<int, std::string> runShell(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not an exit code: after `exit 3` WEXITSTATUS extracts the 3. A
    // shell ended by a signal has no exit code and gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace velthor::sshagent::testing
