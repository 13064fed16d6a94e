/*
 * Starts a child with posix_spawn, holds it through a pidfd and makes sure its end is collected.
 * start() prepares pipes, descriptor copies, attributes, arguments and environment in the parent,
 * spawns, and hands the pidfd and the parent's pipe ends to a ChildProcess. A valid pidfd_ means
 * the child is still ours to collect: signalling, polling and waiting test it first, and
 * collecting or detaching clears it. Cancelling exit() adds a timer task, which has to finish
 * before the child is collected.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/secret_bytes.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"

extern char** environ;

#ifndef P_PIDFD
// Stands in for the waitid() id type where the C library's headers do not define it, which is also
// why the calls cast it to idtype_t.
#define P_PIDFD 3
#endif

namespace velthor::platform {

namespace asio = boost::asio;
using Code = ChildProcessErrorCode;

// Through syscall(2): glibc's <sys/pidfd.h> declares these without C linkage for C++.
int openPidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
// The result is dropped, so signalling a process that has already ended passes silently.
void signalPidfd(int pidfd, int signal) noexcept { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U); }

namespace {

// The child's group when it leads one (its pid names the group while it is not
// collected), else the process itself through its pidfd.
void signalChild(int pidfd, pid_t group, int signal) noexcept {
    // A group of 0 means that the child leads none. The negated pid addresses every member of the
    // group, for example kill(-1234, SIGTERM) for the group led by 1234.
    if (group > 0) {
        ::kill(-group, signal);
    } else {
        signalPidfd(pidfd, signal);
    }
}

// Owns the two spawn structures, so that every throw in start() after their setup still releases
// them.
class SpawnObjects {
public:
    SpawnObjects() {
        if (::posix_spawn_file_actions_init(&actions) != 0) {
            throw ChildProcessError(Code::spawnFailed, "spawn setup failed", ENOMEM);
        }
        // The destructor does not run when a constructor throws, so the actions set up above are
        // destroyed by hand.
        if (::posix_spawnattr_init(&attributes) != 0) {
            ::posix_spawn_file_actions_destroy(&actions);
            throw ChildProcessError(Code::spawnFailed, "spawn setup failed", ENOMEM);
        }
    }
    SpawnObjects(const SpawnObjects&) = delete;
    SpawnObjects& operator=(const SpawnObjects&) = delete;
    ~SpawnObjects() {
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
};

// The environment entries as the child gets them; wiped when dropped, since
// callers may hand a child a credential there.
struct EnvironmentCopy {
    std::vector<std::string> entries;
    std::vector<char*> pointers;
    ~EnvironmentCopy() {
        for (auto& entry : entries) base::secureWipe(entry);
    }
};

// The spawn setup functions return their error instead of setting errno; the caller therefore
// names the value to report.
void check(bool ok, int error) {
    if (!ok) {
        throw ChildProcessError(Code::spawnFailed, "spawn setup failed", error);
    }
}

ChildExit exitOf(const siginfo_t& info) noexcept {
    if (info.si_code == CLD_EXITED) {
        return ChildExit{.signalled = false, .code = info.si_status};
    }
    // Waiting with WEXITED otherwise reports a death by signal, with or without a core dump, and
    // si_status then holds the signal number. A child killed by SIGKILL gives {true, 9}, and
    // shellStatus() makes that 137.
    return ChildExit{.signalled = true, .code = info.si_status};
}

// Blocks until the process behind `pidfd` has ended and collects it.
int collectPidfd(int pidfd, siginfo_t& info) noexcept {
    for (;;) {
        info = siginfo_t{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0) {
            return 0;
        }
        // A signal handler in this process may interrupt the wait; only other errors reach the
        // caller, as an errno value.
        if (errno != EINTR) {
            return errno;
        }
    }
}

// After the grace period the child gets SIGKILL. Holds a pidfd of its own, so the
// signal never reaches another process.
asio::awaitable<void> killAfter(async::Clock& clock, async::Clock::Duration period,
                                std::shared_ptr<FileDescriptor> pidfd, pid_t group) {
    co_await clock.sleepFor(period);
    // The group is addressed by number, not through the pidfd, so it is valid only while the child
    // is uncollected. exit() keeps to this by finishing the task before it collects.
    signalChild(pidfd->get(), group, SIGKILL);
}

}  // namespace

ChildGrace standardChildGrace() {
    // Static because ChildGrace holds only a reference to the clock, which must outlive the
    // returned value.
    static async::ContinuousClock clock;
    return ChildGrace{.clock = clock, .period = defaultChildGrace};
}

ChildProcess ChildProcess::start(const ChildCommand& command) {
    if (command.program.empty()) {
        throw ChildProcessError(Code::invalidCommand, "no program to start");
    }
    // Starts at 2 so that, without passed descriptors, the copies and the closing in the child
    // begin at 3.
    int highestTarget = 2;
    for (const auto& passed : command.passed) {
        if (passed.source < 0 || passed.target <= 2) {
            throw ChildProcessError(Code::invalidCommand, "a passed descriptor is not usable");
        }
        highestTarget = std::max(highestTarget, passed.target);
    }

    // The parent's ends of the pipes and the child's ends, which the child gets as 0-2.
    FileDescriptor parentEnds[3];
    FileDescriptor childEnds[3];
    const ChildStream streams[3] = {command.input, command.output, command.error};
    for (int fd = 0; fd <= 2; ++fd) {
        if (streams[fd] != ChildStream::pipe) continue;
        int ends[2];
        // Close-on-exec keeps both ends out of programs that other threads start meanwhile; dup2
        // in the child clears the flag on the standard descriptor it creates.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw ChildProcessError(Code::pipeFailed, "pipe failed", errno);
        }
        // Standard input: the child reads; standard output and error: it writes.
        parentEnds[fd].reset(fd == 0 ? ends[1] : ends[0]);
        childEnds[fd].reset(fd == 0 ? ends[0] : ends[1]);
    }
    // Each passed descriptor first goes above every target, so that no dup2 in the
    // child overwrites a source that a later one still needs (and none is its own
    // target, which would keep its close-on-exec flag).
    std::vector<FileDescriptor> passedCopies;
    for (const auto& passed : command.passed) {
        // With targets 3 and 5 the copies get numbers from 6 up. Passing 3 as 5 and 5 as 3 then
        // works, since neither dup2 touches the other's source.
        FileDescriptor copy(::fcntl(passed.source, F_DUPFD_CLOEXEC, highestTarget + 1));
        if (!copy) {
            throw ChildProcessError(Code::spawnFailed, "a passed descriptor could not be copied", errno);
        }
        passedCopies.push_back(std::move(copy));
    }

    SpawnObjects spawn;
    // File actions run in the child in the order they are added. The standard streams come before
    // the passed descriptors because a pipe end may itself have a number that is a later target,
    // and would be overwritten before its use.
    for (int fd = 0; fd <= 2; ++fd) {
        switch (streams[fd]) {
            case ChildStream::null:
                check(::posix_spawn_file_actions_addopen(&spawn.actions, fd, "/dev/null",
                                                         fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0,
                      ENOMEM);
                break;
            case ChildStream::pipe:
                check(::posix_spawn_file_actions_adddup2(&spawn.actions, childEnds[fd].get(), fd) == 0, ENOMEM);
                break;
            case ChildStream::inherit:
                break;
        }
    }
    for (std::size_t i = 0; i < passedCopies.size(); ++i) {
        check(::posix_spawn_file_actions_adddup2(&spawn.actions, passedCopies[i].get(), command.passed[i].target) == 0,
              ENOMEM);
    }
    // Must follow the dup2 actions, since their sources, the copies, lie in the range closed here.
    // With a highest target of 5 it closes from 6 up.
    check(::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, highestTarget + 1) == 0, ENOMEM);
    const std::string directory = command.workingDirectory ? command.workingDirectory->string() : std::string();
    if (command.workingDirectory) {
        // The change of directory happens before the program is executed, so a relative program
        // path containing a slash is resolved against the new directory.
        check(::posix_spawn_file_actions_addchdir_np(&spawn.actions, directory.c_str()) == 0, ENOMEM);
    }
    // Ignored signals and the signal mask survive exec, so both are set explicitly here.
    sigset_t defaults;
    sigset_t empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (command.ownProcessGroup) {
        flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child's own pid the number of its new group, which is what
        // signalChild() relies on.
        check(::posix_spawnattr_setpgroup(&spawn.attributes, 0) == 0, EINVAL);
    }
    check(::posix_spawnattr_setsigdefault(&spawn.attributes, &defaults) == 0 &&
              ::posix_spawnattr_setsigmask(&spawn.attributes, &empty) == 0 &&
              ::posix_spawnattr_setflags(&spawn.attributes, flags) == 0,
          EINVAL);

    std::vector<std::string> argumentText;
    argumentText.reserve(command.arguments.size() + 1);
    argumentText.push_back(command.program.string());
    argumentText.insert(argumentText.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    argv.reserve(argumentText.size() + 1);
    // Taken only after argumentText is complete, because adding a string could move the buffers
    // these pointers refer to. exec expects the null pointer at the end.
    for (auto& argument : argumentText) argv.push_back(argument.data());
    argv.push_back(nullptr);
    EnvironmentCopy environment;
    char** envp = environ;
    // A given but empty list yields an empty environment; only an absent one leaves the parent's
    // `environ` in place.
    if (command.environment) {
        environment.entries = *command.environment;
        for (auto& entry : environment.entries) environment.pointers.push_back(entry.data());
        environment.pointers.push_back(nullptr);
        envp = environment.pointers.data();
    }

    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so `spawned` is reported and not errno. The
    // child's ends of the pipes stay open in the parent until start() returns; their closing then
    // lets a reader see end of file once the child side is closed.
    const int spawned = ::posix_spawnp(&pid, argv.front(), &spawn.actions, &spawn.attributes, argv.data(), envp);
    if (spawned != 0) {
        throw ChildProcessError(Code::spawnFailed, "the program could not be started", spawned);
    }
    FileDescriptor pidfd(openPidfd(pid));
    if (!pidfd) {
        // Our unreaped child: its pid cannot have been reused yet.
        const int error = errno;
        ::kill(command.ownProcessGroup ? -pid : pid, SIGKILL);
        int status = 0;
        // Collects the killed child so that no zombie is left behind when start() throws.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw ChildProcessError(Code::spawnFailed, "the child could not be held", error);
    }
    ChildProcess child(pid, std::move(pidfd));
    child.ownGroup_ = command.ownProcessGroup;
    child.input_ = std::move(parentEnds[0]);
    child.output_ = std::move(parentEnds[1]);
    child.error_ = std::move(parentEnds[2]);
    return child;
}

// The moved-from object loses its pidfd, so its destructor neither signals nor waits for the child
// that now belongs here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      ownGroup_(other.ownGroup_),
      pidfd_(std::move(other.pidfd_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and collected first; overwriting pidfd_ would lose the
        // only hold on it. This can block until that child has ended.
        killAndCollect();
        pid_ = std::exchange(other.pid_, 0);
        ownGroup_ = other.ownGroup_;
        pidfd_ = std::move(other.pidfd_);
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
        error_ = std::move(other.error_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { killAndCollect(); }

void ChildProcess::signal(int signal) noexcept {
    if (pidfd_) {
        signalChild(pidfd_.get(), ownGroup_ ? pid_ : 0, signal);
    }
}

bool ChildProcess::hasEnded() const noexcept {
    if (!pidfd_) {
        return true;
    }
    pollfd watched{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    // A pidfd becomes readable when its process ends, and the zero timeout makes this a mere look.
    // The child stays uncollected.
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN) != 0;
}

std::optional<ChildExit> ChildProcess::endedWith() const {
    if (!pidfd_) {
        return std::nullopt;
    }
    siginfo_t info{};
    for (;;) {
        // WNOHANG returns at once for a running child, and WNOWAIT leaves an ended one in place so
        // that collect() can still fetch the same result.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                     WEXITED | WNOHANG | WNOWAIT) == 0) {
            break;
        }
        if (errno != EINTR) {
            throw ChildProcessError(Code::waitFailed, "the child's state could not be read", errno);
        }
    }
    // With WNOHANG, waitid also succeeds when nothing has ended; a zero si_pid is what tells that
    // case apart.
    if (info.si_pid == 0) {
        return std::nullopt;  // still running
    }
    return exitOf(info);
}

ChildExit ChildProcess::collect() {
    if (!pidfd_) {
        throw ChildProcessError(Code::waitFailed, "the child was already collected", ECHILD);
    }
    siginfo_t info{};
    const int error = collectPidfd(pidfd_.get(), info);
    if (error != 0) {
        throw ChildProcessError(Code::waitFailed, "the child could not be collected", error);
    }
    // Cleared only after success. When the wait fails, the pidfd stays and the destructor still
    // tries to kill and collect the child.
    pidfd_.reset();
    return exitOf(info);
}

ChildExit ChildProcess::waitBlocking() { return collect(); }

void ChildProcess::killAndCollect() noexcept {
    if (!pidfd_) {
        return;
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait below does not depend on the
    // child's cooperation. Its error is dropped because this runs in the destructor, where nothing
    // could be reported.
    signal(SIGKILL);
    siginfo_t info{};
    collectPidfd(pidfd_.get(), info);
    pidfd_.reset();
}

void ChildProcess::detach() {
    if (!pidfd_) {
        return;
    }
    // Moving the pidfd into the thread leaves pidfd_ invalid, so destroying this object no longer
    // kills the child. The thread holds the descriptor until the child has been collected, which
    // keeps it from staying a zombie.
    std::thread([pidfd = std::make_shared<FileDescriptor>(std::move(pidfd_))] {
        siginfo_t info{};
        collectPidfd(pidfd->get(), info);
    }).detach();
}

asio::awaitable<ChildExit> ChildProcess::exit(ChildGrace grace) {
    if (!pidfd_) {
        throw ChildProcessError(Code::waitFailed, "the child was already collected", ECHILD);
    }
    const auto executor = co_await asio::this_coro::executor;
    bool stopped = false;
    async::Task<void> killer;
    // SIGTERM now, SIGKILL from a timer task that holds a pidfd of its own.
    const auto stop = [&] {
        // Recorded apart from the child's result: a child that answers SIGTERM by exiting with 0
        // still makes exit() fail with TaskCancelled.
        stopped = true;
        // The duplicate refers to the same process and stays open for the timer task whatever
        // becomes of pidfd_.
        auto timerPidfd = std::make_shared<FileDescriptor>(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
        signal(SIGTERM);
        if (*timerPidfd) {
            killer = async::spawn(executor, killAfter(grace.clock, grace.period, std::move(timerPidfd),
                                                      ownGroup_ ? pid_ : 0));
        } else {
            signal(SIGKILL);  // no descriptor for the timer: no grace either
        }
    };
    std::optional<int> waitError;
    try {
        // stop() does not end the wait itself; it only brings the child's end closer.
        co_await async::waitReadable(pidfd_.get(), stop);
    } catch (const std::system_error& error) {
        // The error is stored and thrown later because co_await is not allowed inside a catch
        // handler, and the timer task has to be awaited first.
        waitError = error.code().value();
    }
    if (killer) {
        killer.cancel();
        // Must come before collect(): the uncollected child keeps its pid reserved, so a SIGKILL
        // sent late by the timer cannot hit an unrelated group that took over the number.
        co_await killer.finished();
    }
    if (waitError) {
        throw ChildProcessError(Code::waitFailed, "the child could not be awaited", *waitError);
    }
    // Readability has already announced the end, so this blocking collection returns without a
    // real wait. It also precedes the cancellation error, so a cancelled exit() leaves no zombie.
    const ChildExit end = collect();
    if (stopped) {
        throw async::TaskCancelled();
    }
    co_return end;
}

}  // namespace velthor::platform
