#pragma once
// One child process of ours, held through a pidfd from its start to its end.
//
//   ChildProcess child = ChildProcess::start({.program = "/usr/bin/tool", .arguments = {"list"},
//                                             .output = ChildStream::pipe});
//   FileDescriptor out = child.takeOutput();         // read it (blocking or through Asio)
//   ChildExit end = co_await child.exit();           // or child.waitBlocking() off any loop
//
// Start (no shell, ever): argv is the program followed by `arguments`; a program
// name without a slash is looked up on this process's PATH (as execvp does), one
// with a slash is used as given. The child gets `environment` ("NAME=value"
// entries) or, when none is given, this process's environment; descriptors 0-2
// as asked (/dev/null, a pipe whose other end the parent holds, or this
// process's own), each `passed` descriptor at its target number, and nothing
// else: every other descriptor is closed in the child. SIGPIPE is at its default
// action and the signal mask empty, whatever the starting thread blocks or
// ignores. With `ownProcessGroup` the child leads a new process group and every
// signal of this class goes to that whole group. A start that fails (the program
// missing or not executable included) throws ChildProcessError(spawnFailed) with
// the errno and leaves nothing running.
//
// The end: exit() awaits the pidfd's readability on the awaiting task's executor
// (no thread is blocked) and then collects the child. When the awaiting task is
// cancelled (or already was), the child gets SIGTERM; after the grace period on
// the given clock it gets SIGKILL; exit() still waits for the end, collects the
// child and then fails with TaskCancelled. waitBlocking() blocks the calling
// thread until the end, for code that runs on a thread of its own.
//
// Signals go through the pidfd, so they never reach another process that reuses
// the pid; once the child is collected they do nothing. A ChildProcess that is
// destroyed before its end was collected kills the child (SIGKILL) and collects
// it, so no child outlives its owner unseen. detach() instead lets the child run
// on: a thread of its own waits for the end and collects it.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/error.hpp"
#include "platform/file_descriptor.hpp"

namespace velthor::platform {

enum class ChildProcessErrorCode {
    invalidCommand,  // an empty program, or a passed descriptor that is negative or targets 0-2
    pipeFailed,      // a pipe for the child's standard streams; systemError() holds errno
    spawnFailed,     // the child could not be started (a missing program: ENOENT); systemError() holds errno
    waitFailed,      // the end could not be awaited or collected; systemError() holds errno
};

class ChildProcessError : public PlatformError<ChildProcessErrorCode> {
public:
    using PlatformError::PlatformError;
};

// What one of the child's descriptors 0-2 is.
enum class ChildStream {
    null,     // /dev/null (read-only for 0, write-only for 1 and 2)
    pipe,     // a pipe; the parent holds the other end (close-on-exec, blocking)
    inherit,  // the same descriptor as this process's
};

// A descriptor of the parent that the child gets as `target` (3 or above).
struct PassedDescriptor {
    int source = -1;
    int target = -1;
};

struct ChildCommand {
    std::filesystem::path program{};
    std::vector<std::string> arguments{};  // after argv[0], which is `program`
    // "NAME=value" entries, in order; this process's environment when not given.
    std::optional<std::vector<std::string>> environment{};
    ChildStream input = ChildStream::null;
    ChildStream output = ChildStream::null;
    ChildStream error = ChildStream::null;
    std::vector<PassedDescriptor> passed{};
    std::optional<std::filesystem::path> workingDirectory{};
    bool ownProcessGroup = false;
};

// How a child ended.
struct ChildExit {
    bool signalled = false;  // ended by a signal, else exited
    int code = 0;            // the exit status, or the signal number

    bool succeeded() const noexcept { return !signalled && code == 0; }
    bool exitedWith(int status) const noexcept { return !signalled && code == status; }
    // The exit status, or 128 + the signal number, as a shell reports it.
    int shellStatus() const noexcept { return signalled ? 128 + code : code; }
    friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

// The SIGTERM-to-SIGKILL wait of a cancelled exit().
struct ChildGrace {
    async::Clock& clock;
    async::Clock::Duration period;
};

inline constexpr std::chrono::seconds defaultChildGrace{2};

// pidfd_open(2) of `pid` (-1 with errno on failure) and pidfd_send_signal(2), for
// processes that are not ours to collect (a detached service found by its pid).
int openPidfd(pid_t pid) noexcept;
void signalPidfd(int pidfd, int signal) noexcept;

// The continuous clock and defaultChildGrace.
ChildGrace standardChildGrace();

class ChildProcess {
public:
    // Throws ChildProcessError (invalidCommand, pipeFailed, spawnFailed).
    static ChildProcess start(const ChildCommand& command);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }
    // The parent's ends of piped standard streams (invalid when not piped or taken).
    FileDescriptor takeInput() noexcept { return std::move(input_); }
    FileDescriptor takeOutput() noexcept { return std::move(output_); }
    FileDescriptor takeError() noexcept { return std::move(error_); }

    // Sends `signal` to the child (its group with ownProcessGroup); nothing once
    // the end was collected.
    void signal(int signal) noexcept;
    // True once the child has ended (collected or not); never blocks.
    bool hasEnded() const noexcept;
    // How the child ended, once it has and before it is collected, without
    // collecting it (its pid and group stay reserved); nothing while it runs
    // and once it is collected. Throws ChildProcessError(waitFailed) when the
    // child's state cannot be asked (someone else reaped it): that is not a
    // running child.
    std::optional<ChildExit> endedWith() const;

    // Awaits the end on the current executor and collects it; see the header
    // comment for cancellation. Throws ChildProcessError(waitFailed), TaskCancelled.
    boost::asio::awaitable<ChildExit> exit(ChildGrace grace = standardChildGrace());
    // Blocks until the end and collects it. Throws ChildProcessError(waitFailed).
    ChildExit waitBlocking();
    // Lets the child run on; a detached thread collects its end.
    void detach();

private:
    ChildProcess(pid_t pid, FileDescriptor pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) {}
    ChildExit collect();
    void killAndCollect() noexcept;

    pid_t pid_ = 0;
    bool ownGroup_ = false;
    FileDescriptor pidfd_;  // invalid once collected or detached
    FileDescriptor input_, output_, error_;
};

}  // namespace velthor::platform
