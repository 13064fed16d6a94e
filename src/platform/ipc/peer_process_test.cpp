// Peer checks against real processes: a traced client, a client of another uid
// and a copy of the client at another path are closed before the echo, while the
// same client, untraced, at its own path and of our uid, gets it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ipc/server.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/temp_directory.hpp"

extern char** environ;

namespace velthor::platform::ipc {
namespace {

constexpr const char* clientVariable = "VELTHOR_IPC_TEST_CLIENT";
constexpr int gotEcho = 0;
constexpr int closedBeforeEcho = 3;

Bytes handshakeFrame() {
    static const Bytes frame = encodeFrame(1, FrameKind::request, base::asBytes("hello-v1"));
    return frame;
}

// The client's side, in plain system calls (it also runs in forked children):
// connect, send the handshake, and tell whether an echo frame came back.
int attemptHandshake(const char* path, const Bytes& frame) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return 10;
    }
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
        return closedBeforeEcho;
    }
    std::uint8_t reply[frameHeaderBytes + 8];
    std::size_t received = 0;
    while (received < sizeof(reply)) {
        ssize_t n = ::recv(fd, reply + received, sizeof(reply) - received, 0);
        if (n <= 0) {
            return received == 0 ? closedBeforeEcho : 11;
        }
        received += static_cast<std::size_t>(n);
    }
    return reply[12] == static_cast<std::uint8_t>(FrameKind::replyData) ? gotEcho : 12;
}

// The client program itself: the test binary started with the variable set (by
// the tests below) does the handshake and exits with its outcome.
TEST(PeerStatus, OnlyATracerPidOfZeroReadsAsUntraced) {
    struct Case {
        const char* status;
        bool untraced;
    };
    const Case cases[] = {
        {"Name:\tclient\nState:\tS (sleeping)\nTracerPid:\t0\nUid:\t1000\n", true},
        {"Name:\tclient\nTracerPid:\t4242\n", false},
        {"TracerPid: \t 0", true},                          // blanks and tabs, the last line without newline
        {"TracerPid:\t0 \n", false},                        // nothing may follow
        {"TracerPid:\t00\n", false},
        {"Name:\tTracerPid:\t0\nTracerPid:\t7\n", false},  // a line must start with the key
        {"TracerPid:\t7\nTracerPid:\t0\n", false},          // the first one counts
        {"Name:\tclient\n\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tracerPidIsZero(c.status), c.untraced) << c.status;
    }
    EXPECT_TRUE(processIsUntraced(::getpid()));
    EXPECT_FALSE(processIsUntraced(0x7ffffff0)) << "no such process";
}

// The status text is read whole whatever its length: the tracer's line after
// 4,095, 4,096 and 20,000 bytes of other lines still counts.
TEST(PeerStatus, TheWholeStatusTextIsReadWhateverItsLength) {
    for (const std::size_t before : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{20000}}) {
        for (const bool traced : {false, true}) {
            std::string text(before, 'x');
            if (before > 0) text.back() = '\n';
            text += traced ? "TracerPid:\t31\n" : "TracerPid:\t0\n";
            const int descriptor = ::memfd_create("status", MFD_CLOEXEC);
            ASSERT_GE(descriptor, 0);
            ASSERT_EQ(::write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ASSERT_EQ(::lseek(descriptor, 0, SEEK_SET), 0);
            EXPECT_EQ(statusShowsNoTracer(descriptor), !traced) << before << " bytes before";
            ::close(descriptor);
        }
    }
}

TEST(PeerProcessClient, RunsTheHandshakeWhenStartedAsTheClient) {
    if (const char* path = std::getenv(clientVariable)) {
        std::_Exit(attemptHandshake(path, handshakeFrame()));
    }
    EXPECT_EQ(std::getenv(clientVariable), nullptr);
}

class PeerProcessTest : public ::testing::Test {
protected:
    testing::TempDirectory dir;
    asio::io_context context;
    int handlerCalls = 0;
    std::unique_ptr<SocketServer> server;

    void SetUp() override {
        const std::filesystem::path self = "/proc/self/exe";
        auto policy = std::make_shared<ExecutablePeerPolicy>(
            std::map<std::string, std::vector<std::filesystem::path>, std::less<>>{{"svc", {self}}});
        ServerOptions options;
        options.handshake = Bytes(base::asBytes("hello-v1").begin(), base::asBytes("hello-v1").end());
        options.maximumRequestBytes = 1024;
        options.failureReply = [](std::string_view, std::exception_ptr) { return WireError{"test", 1}; };
        auto handler = [this](std::string_view, Bytes request) -> asio::awaitable<Bytes> {
            ++handlerCalls;
            co_return request;
        };
        server = std::make_unique<SocketServer>(context.get_executor(), std::move(policy), std::move(options),
                                                std::move(handler));
        server->listen(ServiceSocket{"svc", bindServiceSocket(dir.path(), "svc"), 1024});
    }

    void TearDown() override {
        server->stop();
        testing::driveUntilFinished(context, [this] { return server->stopped(); });
    }

    std::string path() const { return socketPath(dir.path(), "svc").string(); }

    // Serves while the child runs; answers its exit code (100 + signal when killed).
    int awaitChild(pid_t pid) {
        return testing::driveUntilFinished(context, [pid]() -> asio::awaitable<int> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            for (;;) {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    co_return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
                }
                tick.expires_after(std::chrono::milliseconds(2));
                co_await tick.async_wait(asio::use_awaitable);
            }
        }, std::chrono::seconds(60));
    }

    // Starts `executable` as the client program.
    int runClientProgram(const std::filesystem::path& executable) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
        environment.push_back(std::string(clientVariable) + "=" + path());
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string program = executable.string();
        std::string filter = "--gtest_filter=PeerProcessClient.*";
        char* argv[] = {program.data(), filter.data(), nullptr};
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(20);
        }
        return awaitChild(pid);
    }
};

TEST_F(PeerProcessTest, TheClientProgramGetsTheEchoButACopyAtAnotherPathIsClosed) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(runClientProgram(self), gotEcho);
    const auto copy = dir.path() / "copied-client";
    std::filesystem::copy_file(self, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    EXPECT_EQ(runClientProgram(copy), closedBeforeEcho);
    EXPECT_EQ(handlerCalls, 0);
}

TEST_F(PeerProcessTest, ATracedClientIsClosedBeforeTheEcho) {
    const Bytes frame = handshakeFrame();
    const std::string socket = path();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The test process becomes the tracer of the client.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            ::_exit(21);
        }
        ::_exit(attemptHandshake(socket.c_str(), frame));
    }
    EXPECT_EQ(awaitChild(pid), closedBeforeEcho);
    // The same client untraced is let in.
    pid = ::fork();
    if (pid == 0) {
        ::_exit(attemptHandshake(socket.c_str(), frame));
    }
    EXPECT_EQ(awaitChild(pid), gotEcho);
}

TEST_F(PeerProcessTest, AClientOfAnotherUidIsClosedBeforeTheEcho) {
    const Bytes frame = handshakeFrame();
    const std::string socket = path();
    if (::geteuid() == 0) {
        // Let the other user reach the socket, so that only the peer check stands
        // in its way.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
                ::_exit(22);
            }
            ::_exit(attemptHandshake(socket.c_str(), frame));
        }
        EXPECT_EQ(awaitChild(pid), closedBeforeEcho);
    }
    // Without the privilege to change uid, the check is shown with another owner.
    using Executables = std::map<std::string, std::vector<std::filesystem::path>, std::less<>>;
    const Executables executables{{"svc", {"/proc/self/exe"}}};
    ExecutablePeerPolicy otherOwner(executables, ::geteuid() + 1);
    ExecutablePeerPolicy ourOwner(executables);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    FileDescriptor a(pair[0]), b(pair[1]);
    EXPECT_FALSE(otherOwner.allows("svc", a.get()));
    EXPECT_TRUE(ourOwner.allows("svc", a.get()));
    EXPECT_FALSE(ourOwner.allows("unknown service", a.get()));
    EXPECT_EQ(handlerCalls, 0);
}

}  // namespace
}  // namespace velthor::platform::ipc
