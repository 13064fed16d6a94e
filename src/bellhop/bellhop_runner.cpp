#include "bellhop/bellhop_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <optional>

#include "platform/file_descriptor.hpp"
#include "platform/push_inbox.hpp"

extern char** environ;

namespace velthor::bellhop {

namespace {

namespace asio = boost::asio;

// A started bellhop: its pid and our ends of its standard input and output.
struct BellhopChild {
    pid_t pid = 0;
    platform::FileDescriptor input;   // we write
    platform::FileDescriptor output;  // we read
};

std::optional<BellhopChild> startBellhop(const std::filesystem::path& program, std::vector<std::string> environment) {
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    if (::pipe2(in.data(), O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    platform::FileDescriptor inRead(in[0]);
    platform::FileDescriptor inWrite(in[1]);
    if (::pipe2(out.data(), O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    platform::FileDescriptor outRead(out[0]);
    platform::FileDescriptor outWrite(out[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    BellhopChild child;
    const int failed = ::posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv,
                                     environment.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return std::nullopt;
    }
    child.input = std::move(inWrite);
    child.output = std::move(outRead);
    return child;
}

// Waits for the child's end; its exit status, or -1 when it did not exit normally.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

asio::awaitable<NotificationContent> renderWithBellhop(std::filesystem::path program, std::string payloadJSON,
                                                       std::vector<std::string> environment) {
    NotificationContent received = contentOfPush(payloadJSON);
    auto child = startBellhop(program, std::move(environment));
    if (!child) {
        co_return received;
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor input(executor, child->input.release());
    asio::posix::stream_descriptor output(executor, child->output.release());
    std::string answer;
    std::exception_ptr stopped;
    try {
        boost::system::error_code ignored;
        co_await asio::async_write(input, asio::buffer(payloadJSON),
                                   asio::redirect_error(asio::use_awaitable, ignored));
        input.close(ignored);
        // The answer is one content line; more than a push's size is no answer.
        auto buffer = asio::dynamic_buffer(answer, 2 * platform::maximumPushPayloadBytes);
        co_await asio::async_read(output, buffer, asio::redirect_error(asio::use_awaitable, ignored));
    } catch (...) {
        stopped = std::current_exception();  // cancelled: warn the program, then reap it
        ::kill(child->pid, SIGTERM);
    }
    const int status = reap(child->pid);
    if (stopped) {
        std::rethrow_exception(stopped);
    }
    if (status != 0) {
        co_return received;
    }
    try {
        co_return contentFromJSON(answer);
    } catch (const BellhopPayloadError&) {
        co_return received;
    }
}

}  // namespace velthor::bellhop
