// The keeper of a directly spawned service: starts the program, waits for it
// and starts it again after a failure, with the back-off of restartDelay.
//
// The stop signals and SIGCHLD are blocked and taken with sigwaitinfo /
// sigtimedwait, so there is no handler and no window in which a signal that
// arrives between two steps is lost.

#include "platform/service_manager/service_keeper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/logger.hpp"

namespace velthor::platform {

ProgramEnd programEnd(int waitStatus) noexcept {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus) == 0 ? ProgramEnd::clean : ProgramEnd::failed;
    if (WIFSIGNALED(waitStatus)) {
        switch (WTERMSIG(waitStatus)) {
            case SIGTERM:
            case SIGINT:
            case SIGHUP:
            case SIGPIPE: return ProgramEnd::clean;
            default: break;
        }
    }
    return ProgramEnd::failed;
}

std::optional<std::chrono::milliseconds> restartDelay(const RestartPolicy& policy, RestartCount& count, ProgramEnd end,
                                                      std::chrono::milliseconds ranFor) noexcept {
    if (end == ProgramEnd::clean) {
        count.quickFailures = 0;
        return std::nullopt;
    }
    if (ranFor >= policy.stableRun) count.quickFailures = 0;
    ++count.quickFailures;
    if (count.quickFailures > policy.startLimit) return std::nullopt;
    std::chrono::milliseconds delay = policy.firstDelay;
    for (int failure = 1; failure < count.quickFailures && delay < policy.longestDelay; ++failure) delay *= 2;
    return std::min(delay, policy.longestDelay);
}

namespace {

bool parseKeeperNumber(const char* text, long long& value) {
    const std::string_view view(text);
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    return error == std::errc() && end == view.data() + view.size() && value >= 0;
}

// "<program pid>\n<keeper pid>\n", the first line empty while no program runs.
// Written over the old text, then cut to its length, so that a reader never
// finds the file empty (a stop that read no pids would signal nobody); until
// the cut a shorter text is followed by the old text's last line.
void recordPids(int lock, pid_t program) {
    std::string text = program > 0 ? std::to_string(program) : std::string();
    text += '\n';
    text += std::to_string(::getpid());
    text += '\n';
    if (::pwrite(lock, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
    (void)::ftruncate(lock, static_cast<off_t>(text.size()));
}

std::string describeEnd(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
    return "status " + std::to_string(WEXITSTATUS(waitStatus));
}

bool isStopSignal(int signal) { return signal == SIGTERM || signal == SIGINT || signal == SIGHUP; }

// Waits for the child to end; a stop signal meanwhile is passed on to it and
// noted. The lock file stops naming the child before it is reaped, so its pid
// is never recorded once it could belong to another process.
int awaitProgram(pid_t child, int lock, const sigset_t& watched, bool& stopping) {
    for (;;) {
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&watched, &info);
        if (signal < 0) continue;  // EINTR
        if (isStopSignal(signal)) {
            stopping = true;
            ::kill(child, signal);
            continue;
        }
        siginfo_t ended{};
        if (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != child) {
            continue;  // another child's SIGCHLD, or a spurious one
        }
        recordPids(lock, 0);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
}

// Sleeps `delay`; false when a stop signal came first.
bool sleepUnlessStopped(std::chrono::milliseconds delay, const sigset_t& watched) {
    const auto until = std::chrono::steady_clock::now() + delay;
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{static_cast<time_t>(seconds.count()),
                            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        siginfo_t info{};
        const int signal = ::sigtimedwait(&watched, &info, &wait);
        if (signal > 0 && isStopSignal(signal)) return false;
    }
}

}  // namespace

int runServiceKeeper(int argc, char** argv) {
    long long lockNumber = 0;
    long long firstDelay = 0;
    if (argc < 4 || !parseKeeperNumber(argv[1], lockNumber) || !parseKeeperNumber(argv[2], firstDelay) || lockNumber < 3 ||
        argv[3][0] != '/') {
        return 2;
    }
    const int lock = static_cast<int>(lockNumber);
    char* const* programArguments = argv + 3;
    const std::string program = argv[3];
    const std::string name = program.substr(program.rfind('/') + 1);
    RestartPolicy policy;
    policy.firstDelay = std::chrono::milliseconds(firstDelay);
    const Logger log("service-keeper");

    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &standard, nullptr);
    sigset_t watched;
    sigemptyset(&watched);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&watched, signal);
    sigset_t original;
    ::sigprocmask(SIG_BLOCK, &watched, &original);

    RestartCount count;
    for (;;) {
        const auto started = std::chrono::steady_clock::now();
        // The child runs the program only once the lock file names it: whoever
        // sees the program running (its output, its sockets) reads its pid there.
        // A keeper that ends before the go byte leaves the child to end unrun.
        int gate[2];
        if (::pipe2(gate, O_CLOEXEC) != 0) {
            log.error(name + " could not be started: " + std::strerror(errno));
            return 1;
        }
        const pid_t child = ::fork();
        if (child < 0) {
            log.error(name + " could not be started: " + std::strerror(errno));
            ::close(gate[0]);
            ::close(gate[1]);
            return 1;
        }
        if (child == 0) {
            ::close(gate[1]);
            char go = 0;
            ssize_t got = 0;
            while ((got = ::read(gate[0], &go, 1)) < 0 && errno == EINTR) {
            }
            if (got != 1) ::_exit(127);
            ::close(gate[0]);
            ::sigprocmask(SIG_SETMASK, &original, nullptr);
            ::execv(program.c_str(), programArguments);
            ::_exit(127);
        }
        ::close(gate[0]);
        recordPids(lock, child);
        const char go = 1;
        while (::write(gate[1], &go, 1) < 0 && errno == EINTR) {
        }
        ::close(gate[1]);
        bool stopping = false;
        const int status = awaitProgram(child, lock, watched, stopping);
        if (stopping) return 0;
        const auto ranFor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        const ProgramEnd end = programEnd(status);
        const auto delay = restartDelay(policy, count, end, ranFor);
        if (!delay) {
            if (end == ProgramEnd::clean) return 0;
            log.error(name + " ended with " + describeEnd(status) + " soon after each of " +
                      std::to_string(policy.startLimit) + " restarts; not starting it again");
            return 1;
        }
        log.error(name + " ended with " + describeEnd(status) + "; starting it again in " +
                  std::to_string(delay->count()) + " ms");
        if (!sleepUnlessStopped(*delay, watched)) return 0;
    }
}

}  // namespace velthor::platform
