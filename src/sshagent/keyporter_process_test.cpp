// The real `keyporter` program with stock OpenSSH tools (ssh-add, ssh-keygen)
// against a stand-in core.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "sshagent/testing/keyporter_process_harness.hpp"
#include "sshagent/wire/ssh_wire.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::sshagent {
namespace {
namespace keyporter_process_test {

using testing::runShell;

// Lists, signs and verifies with the stock tools, then tries to delete and add keys, and finally
// lists again to compare with the first output.
TEST(KeyporterProcessTest, StockOpenSSHToolsListAndSignThroughTheAgentAndMutationsAreRefused) {
    testing::KeyporterProcessHarness agentProcess;
    const std::filesystem::path socket = agentProcess.socket();
    ASSERT_TRUE(std::filesystem::is_socket(socket));
    EXPECT_EQ(platform::testing::fileMode(socket), 0600);
    EXPECT_EQ(platform::testing::fileMode(socket.parent_path()), 0700);

    const std::filesystem::path& temp = agentProcess.directory();
    // Set per command, so only the commands that carry this prefix can reach the agent.
    const std::string agent = "SSH_AUTH_SOCK='" + socket.string() + "' ";
    // Only the public half is written. ssh-keygen accepts it for signing and asks the agent for
    // the signature.
    std::ofstream(temp / "vault.pub") << agentProcess.publicKeyText() << " vault key\n";
    // An allowed-signers line: the principal must equal the -I argument of the verification below.
    std::ofstream(temp / "allowed") << "tester@example " << agentProcess.publicKeyText() << "\n";
    std::ofstream(temp / "data.txt") << "signed through the agent\n";

    const auto [listStatus, listed] = runShell(agent + "ssh-add -l 2>&1");
    EXPECT_EQ(listStatus, 0) << listed;
    EXPECT_NE(listed.find(sshagent::wire::fingerprint(agentProcess.keyBlob())), std::string::npos) << listed;
    EXPECT_NE(listed.find("vault key"), std::string::npos) << listed;

    // The opening quote is left unclosed on purpose and each use adds the closing one: dir +
    // "vault.pub'" becomes '<temp>/vault.pub'.
    const std::string dir = "'" + temp.string() + "/";
    const auto [signStatus, signOutput] =
        runShell(agent + "ssh-keygen -Y sign -f " + dir + "vault.pub' -n file " + dir + "data.txt' 2>&1");
    EXPECT_EQ(signStatus, 0) << signOutput;
    // The harness's own count shows that the signature was made behind the agent.
    EXPECT_GE(agentProcess.signs(), 1);
    // Runs without the agent, on the data.txt.sig that signing left beside the data. The namespace
    // "file" has to match the one signed with.
    const auto [verifyStatus, verifyOutput] =
        runShell("ssh-keygen -Y verify -f " + dir + "allowed' -I tester@example -n file -s " + dir +
                 "data.txt.sig' < " + dir + "data.txt' 2>&1");
    EXPECT_EQ(verifyStatus, 0) << verifyOutput;

    const auto [deleteStatus, deleteOutput] = runShell(agent + "ssh-add -D 2>&1");
    EXPECT_NE(deleteStatus, 0) << deleteOutput;
    // The empty passphrase keeps ssh-add from prompting, so the key gets as far as being offered
    // to the agent.
    ASSERT_EQ(runShell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "own' 2>&1").first, 0);
    const auto [addStatus, addOutput] = runShell(agent + "ssh-add " + dir + "own' 2>&1");
    EXPECT_NE(addStatus, 0) << addOutput;
    EXPECT_EQ(runShell(agent + "ssh-add -l 2>&1").second, listed) << "nothing was added or removed";
}

// Sixteen connections that some process of the user opened and left idle take
// every slot; a stock client still gets its list, in place of the connection
// idle longest.
TEST(KeyporterProcessTest, SixteenIdleConnectionsDoNotLockOutSshAdd) {
    testing::KeyporterProcessHarness agentProcess;
    const std::string path = agentProcess.socket().string();
    std::vector<int> idle;
    // Sixteen equals maximumConnections, so ssh-add arrives as the seventeenth. Nothing is sent on
    // these sockets, which leaves each one idle between requests and open to being replaced.
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        idle.push_back(fd);
    }
    const auto [status, listed] = runShell("SSH_AUTH_SOCK='" + path + "' ssh-add -l 2>&1");
    EXPECT_EQ(status, 0) << listed;
    EXPECT_NE(listed.find(sshagent::wire::fingerprint(agentProcess.keyBlob())), std::string::npos) << listed;
    // Closed only after ssh-add has finished; closing any earlier would free a slot and the test
    // would prove nothing.
    for (const int fd : idle) ::close(fd);
}

}  // namespace keyporter_process_test
}  // namespace
}  // namespace velthor::sshagent
