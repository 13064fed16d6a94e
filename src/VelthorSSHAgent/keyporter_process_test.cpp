// The real `keyporter` program with stock OpenSSH tools, against a stand-in
// core: the core's listener (with its peer check of the bundle's keyporter)
// answering the "ssh" domain as the SSH core controller does, with one Ed25519
// key that it lists and signs with.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "VelthorMacIPC/mac_core_listener.hpp"
#include "VelthorMacIPC/ssh_request.hpp"
#include "VelthorSSHAgent/ssh_adapter_runtime.hpp"
#include "base/base64.hpp"
#include "keyporter/agent/testing/agent_test_support.hpp"
#include "keyporter/ssh-wire/ssh_wire.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/temp_directory.hpp"
#include "schema/json_codec.hpp"

extern char** environ;

namespace velthor::sshagent {
namespace {
namespace keyporter_process_test {

using namespace std::chrono_literals;
namespace operation = ipc::ssh_operation;

struct StandInCore {
    keyporter::agent::testing::TestEd25519Key key;
    // Chosen once, so each adapter that reports ready during the test is told of the same core.
    schema::Uuid epoch = schema::Uuid::random();
    // Atomic because the handler counts on the serving thread while the test thread reads.
    std::atomic<int> signs{0};
    std::atomic<int> lists{0};
    platform::async::ContinuousClock clock;

    // Answers one request. The bytes are taken by value, so they stay in the coroutine frame
    // across the sleep below.
    asio::awaitable<Bytes> handle(ipc::MacCoreClientRole role, Bytes bytes) {
        if (role != ipc::MacCoreClientRole::sshAgent) throw ipc::MacCoreIPCError(ipc::MacCoreIPCErrorCode::unauthorized);
        ipc::MacSSHCoreRequest request = ipc::MacSSHCoreRequest::decode(bytes);
        std::string reply;
        // The session pairs the epoch the adapter sent with the core's own.
        if (auto* ready = std::get_if<operation::AdapterReady>(&request.operation)) {
            reply = schema::encodeJsonText(ipc::MacSSHAdapterSession{.adapter = ready->epoch, .core = epoch});
        } else if (std::holds_alternative<operation::NextSetup>(request.operation)) {
            co_await clock.sleepFor(60s);  // no setup; the agent's 10 s poll ends first
            // The quotes belong to the reply, which is a JSON string.
            reply = "\"none\"";
        } else if (std::holds_alternative<operation::SetupResult>(request.operation)) {
            reply = "false";
        } else if (std::holds_alternative<operation::List>(request.operation)) {
            ++lists;
            // The comment "vault key" is what the test later looks for in the output of ssh-add.
            reply = R"([{"blob":")" + base::encodeBase64(key.blob()) + R"(","format":"ssh-ed25519","comment":"vault key"}])";
        } else if (auto* sign = std::get_if<operation::Sign>(&request.operation)) {
            ++signs;
            // Signs only for its own key and without flags. The counter has already gone up by
            // then, so it counts requests and not signatures.
            if (sign->publicKey != key.blob() || sign->flags != 0) throw ipc::SSHCoreError(ipc::SSHCoreErrorCode::rejected);
            // Returned directly because a signature goes back as raw bytes, whereas the other
            // replies are JSON text.
            co_return key.signature(sign->payload);
        } else {
            throw ipc::MacCoreIPCError(ipc::MacCoreIPCErrorCode::unauthorized);
        }
        co_return Bytes(reply.begin(), reply.end());
    }
};

// Runs a shell command; returns its exit status and standard output.
std::pair<int, std::string> shell(const std::string& command) {
    // Only standard output is captured, which is why the commands whose messages matter end in
    // "2>&1".
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    // A command ended by a signal has no exit status and gives -1, so it can never look like
    // success.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(KeyporterProcessTest, StockOpenSSHToolsListAndSignThroughTheAgentAndMutationsAreRefused) {
    platform::testing::TempDirectory temp;
    ASSERT_EQ(::chmod(temp.path().c_str(), 0700), 0);
    // The child gets the parent directory as XDG_RUNTIME_DIR, while the listener and the expected
    // socket path use this subdirectory. The name must match the one the program appends.
    const std::filesystem::path runtime = temp / "velthor";
    std::filesystem::create_directory(runtime);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);

    StandInCore core;
    asio::io_context loop;
    // Holds `core` by reference, so `core` is declared before the loop and the listener and
    // outlives both.
    auto handler = [&core](ipc::MacCoreClientRole role, Bytes request) { return core.handle(role, std::move(request)); };
    ipc::MacCoreListener listener(loop.get_executor(), handler,
                                  ipc::bundlePeerPolicy(platform::Bundle(VELTHOR_BUILD_DIR)));
    // Comes before the thread starts, because io_context::run() returns at once when there is no
    // work.
    listener.resume(runtime);
    std::thread serving([&] { loop.run(); });

    const std::string program = std::string(VELTHOR_BUILD_DIR) + "/libexec/velthor/keyporter";
    // This is the child's whole environment, not an addition to the test's own. HOME points into
    // the temporary directory too.
    std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + temp.path().string(), "HOME=" + temp.path().string(),
                                         "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> envp;
    // The pointers lead into the strings of `environment`, which must not change until the spawn
    // is done. The list ends with a null pointer, as posix_spawn expects.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    const std::filesystem::path socket = keyporterSocketPath(runtime);
    // Waits at most 500 times 20 ms, about 10 seconds, and goes on as soon as the socket appears.
    for (int i = 0; i < 500 && !std::filesystem::is_socket(socket); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::is_socket(socket));
    EXPECT_EQ(platform::testing::fileMode(socket), 0600);
    EXPECT_EQ(platform::testing::fileMode(socket.parent_path()), 0700);

    // Set in front of a single command, so the choice of agent does not leak into the test process
    // or the other tools.
    const std::string agent = "SSH_AUTH_SOCK='" + socket.string() + "' ";
    const std::string publicKey = "ssh-ed25519 " + base::encodeBase64(core.key.blob());
    // Only the public half is on disk, so ssh-keygen has to get the signature from the agent. Each
    // stream is a temporary and is flushed and closed at the end of its statement, before a tool
    // reads the file.
    std::ofstream(temp / "vault.pub") << publicKey << " vault key\n";
    std::ofstream(temp / "allowed") << "tester@example " << publicKey << "\n";
    std::ofstream(temp / "data.txt") << "signed through the agent\n";

    const auto [listStatus, listed] = shell(agent + "ssh-add -l 2>&1");
    EXPECT_EQ(listStatus, 0) << listed;
    EXPECT_NE(listed.find(keyporter::ssh::fingerprint(core.key.blob())), std::string::npos) << listed;
    EXPECT_NE(listed.find("vault key"), std::string::npos) << listed;

    // Opens a single quote that each use closes after the file name: dir + "vault.pub'" gives one
    // quoted path.
    const std::string dir = "'" + temp.path().string() + "/";
    const auto [signStatus, signOutput] =
        shell(agent + "ssh-keygen -Y sign -f " + dir + "vault.pub' -n file " + dir + "data.txt' 2>&1");
    EXPECT_EQ(signStatus, 0) << signOutput;
    EXPECT_GE(core.signs.load(), 1);
    // Verifies without the agent, from the allowed-signers file. The namespace "file" must be the
    // one used for signing, or the signature is rejected.
    const auto [verifyStatus, verifyOutput] =
        shell("ssh-keygen -Y verify -f " + dir + "allowed' -I tester@example -n file -s " + dir + "data.txt.sig' < " +
              dir + "data.txt' 2>&1");
    EXPECT_EQ(verifyStatus, 0) << verifyOutput;

    const auto [deleteStatus, deleteOutput] = shell(agent + "ssh-add -D 2>&1");
    EXPECT_NE(deleteStatus, 0) << deleteOutput;
    // A new key of the tool's own, so the attempt to add it is a real request to the agent and not
    // a failure to read a file.
    ASSERT_EQ(shell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "own' 2>&1").first, 0);
    const auto [addStatus, addOutput] = shell(agent + "ssh-add " + dir + "own' 2>&1");
    EXPECT_NE(addStatus, 0) << addOutput;
    // Compares the entire listing with the first one, so a key lost or gained by the two refused
    // commands would show.
    EXPECT_EQ(shell(agent + "ssh-add -l 2>&1").second, listed) << "nothing was added or removed";

    // A login to a throw-away sshd with the vault key: the client binds its
    // session (OpenSSH's session-bind with the Ed25519 host key) before it signs.
    ASSERT_EQ(shell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "host_key' 2>&1").first, 0);
    std::ofstream(temp / "authorized_keys") << publicKey << "\n";
    ::chmod((temp / "authorized_keys").c_str(), 0600);
    // Spreads parallel runs over ports 20000 to 39999: process id 45123 gives 25123.
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    std::ofstream(temp / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey "
                                        << (temp / "host_key").string() << "\nAuthorizedKeysFile "
                                        << (temp / "authorized_keys").string()
                                        << "\nStrictModes no\nUsePAM no\nPidFile none\n"
                                           "PasswordAuthentication no\nKbdInteractiveAuthentication no\n";
    // sshd may refuse to start without its privilege separation directory.
    std::filesystem::create_directories("/run/sshd");
    // An absolute path, which sshd needs to execute itself again.
    const std::string sshd = "/usr/sbin/sshd";
    ASSERT_TRUE(std::filesystem::exists(sshd)) << "openssh-server is installed by scripts/setup";
    const std::string config = (temp / "sshd_config").string();
    // "-D" keeps sshd in the foreground, so the process id from the spawn is the one to stop
    // later; "-e" sends its log to standard error.
    char* sshdArgv[] = {const_cast<char*>(sshd.c_str()), const_cast<char*>("-D"), const_cast<char*>("-e"),
                        const_cast<char*>("-f"), const_cast<char*>(config.c_str()), nullptr};
    pid_t sshdPid = 0;
    ASSERT_EQ(::posix_spawn(&sshdPid, sshd.c_str(), nullptr, nullptr, sshdArgv, environ), 0);
    const int signsBefore = core.signs.load();
    // The host key is new on each run, so its check is turned off and nothing is remembered.
    // BatchMode makes ssh fail instead of waiting for input.
    const std::string login = "ssh -o IdentityAgent='" + socket.string() +
                              "' -o IdentitiesOnly=no -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                              "-o BatchMode=yes -o ConnectionAttempts=20 -p " + std::to_string(port) +
                              " \"$(id -un)\"@127.0.0.1 echo logged-in 2>&1";
    std::pair<int, std::string> loggedIn;
    for (int attempt = 0; attempt < 50; ++attempt) {
        loggedIn = shell(login);
        // Tries again only while the connection is refused, that is until sshd listens. Any other
        // failure ends the loop at once and is reported below.
        if (loggedIn.first == 0 || loggedIn.second.find("refused") == std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(loggedIn.first, 0) << loggedIn.second;
    EXPECT_NE(loggedIn.second.find("logged-in"), std::string::npos) << loggedIn.second;
    // Compared with the count from before the login, since the earlier ssh-keygen signature has
    // already raised it.
    EXPECT_GT(core.signs.load(), signsBefore);
    ::kill(sshdPid, SIGTERM);
    ::waitpid(sshdPid, nullptr, 0);

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    listener.invalidate();
    // Needed because the setup request may still be in its 60-second sleep; stop() makes run()
    // return without waiting for it.
    loop.stop();
    // The thread uses the loop and the core, so it has to end before they are destroyed, and
    // destroying a thread not yet joined would terminate the program.
    serving.join();
}

}  // namespace keyporter_process_test
}  // namespace
}  // namespace velthor::sshagent
