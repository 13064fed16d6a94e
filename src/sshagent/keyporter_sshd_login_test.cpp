// The real `keyporter` program serving `ssh -o IdentityAgent=...` for a login
// to a throw-away sshd on 127.0.0.1 (Debian's openssh-server, installed by
// scripts/setup): the client binds its session (OpenSSH's session-bind with the
// Ed25519 host key) before it asks for the signature.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "sshagent/testing/keyporter_process_harness.hpp"

// POSIX leaves it to the program to declare this; posix_spawn needs it to hand the environment on
// to sshd.
extern char** environ;

namespace velthor::sshagent {
namespace {
namespace keyporter_sshd_login_test {

using namespace std::chrono_literals;
using testing::runShell;

// The vault key is the only authorized key and password logins are off, so a successful login has
// to go through a signature from the agent.
TEST(KeyporterProcessTest, SshLogsInToAThrowAwaySshdWithTheVaultKeyThroughTheAgent) {
    testing::KeyporterProcessHarness agentProcess;
    ASSERT_TRUE(std::filesystem::is_socket(agentProcess.socket()));
    const std::filesystem::path& temp = agentProcess.directory();
    const std::string dir = "'" + temp.string() + "/";

    ASSERT_EQ(runShell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "host_key' 2>&1").first, 0);
    std::ofstream(temp / "authorized_keys") << agentProcess.publicKeyText() << "\n";
    ::chmod((temp / "authorized_keys").c_str(), 0600);
    // Gives a port from 20000 to 39999, so that parallel test processes rarely collide: process
    // 45678 gets 20000 + 5678 = 25678. Whether the port is free is not checked.
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    std::ofstream(temp / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey "
                                        << (temp / "host_key").string() << "\nAuthorizedKeysFile "
                                        << (temp / "authorized_keys").string()
                                        << "\nStrictModes no\nUsePAM no\nPidFile none\n"
                                           "PasswordAuthentication no\nKbdInteractiveAuthentication no\n";
    // Debian's sshd refuses to start without this directory, which is normally created by its
    // service.
    std::filesystem::create_directories("/run/sshd");
    // sshd executes itself again for connections and insists on being called by an absolute path.
    const std::string sshd = "/usr/sbin/sshd";
    ASSERT_TRUE(std::filesystem::exists(sshd)) << "openssh-server is installed by scripts/setup";
    const std::string config = (temp / "sshd_config").string();
    // With -D sshd stays in the foreground, so the spawned process is the daemon itself and can be
    // signalled and waited for by its pid.
    char* sshdArgv[] = {const_cast<char*>(sshd.c_str()), const_cast<char*>("-D"), const_cast<char*>("-e"),
                        const_cast<char*>("-f"), const_cast<char*>(config.c_str()), nullptr};
    pid_t sshdPid = 0;
    ASSERT_EQ(::posix_spawn(&sshdPid, sshd.c_str(), nullptr, nullptr, sshdArgv, environ), 0);
    const int signsBefore = agentProcess.signs();
    // BatchMode turns a would-be prompt into a failure, and the known-hosts file is discarded
    // because the host key is new in each run.
    const std::string login = "ssh -o IdentityAgent='" + agentProcess.socket().string() +
                              "' -o IdentitiesOnly=no -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                              "-o BatchMode=yes -o ConnectionAttempts=20 -p " + std::to_string(port) +
                              " \"$(id -un)\"@127.0.0.1 echo logged-in 2>&1";
    std::pair<int, std::string> loggedIn;
    // Only a refused connection is retried, as sshd may not be listening yet; any other failure
    // ends the loop at once. The pauses add up to at most 50 * 100 ms = 5 seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        loggedIn = runShell(login);
        if (loggedIn.first == 0 || loggedIn.second.find("refused") == std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(loggedIn.first, 0) << loggedIn.second;
    EXPECT_NE(loggedIn.second.find("logged-in"), std::string::npos) << loggedIn.second;
    // Compared with the count taken before the login, so signatures made earlier cannot satisfy
    // it.
    EXPECT_GT(agentProcess.signs(), signsBefore);
    ::kill(sshdPid, SIGTERM);
    ::waitpid(sshdPid, nullptr, 0);
}

}  // namespace keyporter_sshd_login_test
}  // namespace
}  // namespace velthor::sshagent
