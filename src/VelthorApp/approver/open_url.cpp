/*
 * Opens a URL by running a helper program with the URL as its argument, and reports whether it
 * exited with status 0. The spawn happens in the coroutine; the wait for the exit goes to a
 * blocking runner, together with a function that stops the child. Both work on one shared child
 * record.
 */
#include "VelthorApp/approver/open_url.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <cerrno>
#include <memory>
#include <utility>

#include "platform/async/blocking.hpp"

extern char** environ;

namespace velthor::app {

namespace {

// Starts `program url`; -1 when it cannot be started.
pid_t spawnOpener(const std::string& program, const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t defaults;
    sigset_t empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    // Ignored signals and the signal mask survive exec, so the child gets a default SIGPIPE and an
    // empty mask. Without the flags the two attributes would have no effect.
    bool ready = ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
                 ::posix_spawnattr_setsigmask(&attributes, &empty) == 0 &&
                 ::posix_spawnattr_setflags(&attributes,
                                            static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) == 0;
    // Standard input reads end of file and output is discarded. The first failure ends the loop
    // and prevents the spawn.
    for (int fd = 0; ready && fd <= 2; ++fd) {
        ready = ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
    }
    pid_t pid = -1;
    if (ready) {
        // argv takes writable strings, hence the copies.
        std::string programArgument = program;
        std::string urlArgument = url;
        char* argv[] = {programArgument.data(), urlArgument.data(), nullptr};
        if (::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ) != 0) {
            // After a failed spawn the content of pid is unspecified, so it is set back to -1.
            pid = -1;
        }
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The child of one opener run. Its pid is signalled only under the mutex and
// before it is reaped: until waitpid has collected it the pid cannot be reused,
// so a stop never reaches another process.
struct OpenerChild {
    pid_t pid = -1;
    std::mutex mutex;
    bool reaped = false;

    // Waits for the exit without collecting it, then collects it.
    bool wait() {
        siginfo_t info{};
        // Waits without the mutex; otherwise stop would block until the child ended by itself.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        // The child has already exited, so the lock is held only briefly.
        std::lock_guard lock(mutex);
        int status = 0;
        pid_t collected = -1;
        while ((collected = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        reaped = true;
        return collected == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    void stop() {
        std::lock_guard lock(mutex);
        if (!reaped) {
            ::kill(pid, SIGTERM);
        }
    }
};

asio::awaitable<bool> openWith(std::string program, std::string url) {
    auto child = std::make_shared<OpenerChild>();
    child->pid = spawnOpener(program, url);
    if (child->pid < 0) {
        co_return false;
    }
    // Both functions share ownership, so the record lives as long as either of them.
    std::function<bool()> wait = [child] { return child->wait(); };
    std::function<void()> stop = [child] { child->stop(); };
    co_return co_await platform::async::runBlocking<bool>(std::move(wait), std::move(stop));
}

}  // namespace

OpenURLClient xdgOpen(std::string program) {
    return OpenURLClient{[program = std::move(program)](std::string url) { return openWith(program, std::move(url)); }};
}

OpenURLClient OpenURLClient::liveValue() { return xdgOpen("xdg-open"); }

}  // namespace velthor::app
