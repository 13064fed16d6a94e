// Direct spawn: a detached single instance guarded by a lock file.
//
// Between fork and execve only async-signal-safe calls are made: everything the
// children need (argument vector, environment, paths) is built before the first
// fork, and the grandchild reports a failure through a close-on-exec pipe as one
// tag byte and the errno; end of file without a report means execve succeeded.

#include "platform/service_manager/service_manager.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/runtime_dir.hpp"

extern char** environ;

namespace velthor::platform {

namespace {

// What the grandchild reports before it would execute the program.
constexpr char reportFailed = 'E';      // followed by the errno (4 bytes)
constexpr char reportLockHeld = 'L';    // another instance runs

void requireUsable(const ServiceDefinition& definition) {
    if (definition.name.empty() || !definition.executable.is_absolute() || !definition.lockFile.is_absolute() ||
        (!definition.keeper.empty() && !definition.keeper.is_absolute())) {
        throw ServiceManagerError(ServiceManagerErrorCode::invalidDefinition, "service name or path is not usable");
    }
}

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The lock file opened for reading; invalid when it does not exist.
FileDescriptor openLock(const std::filesystem::path& lockFile) {
    return FileDescriptor(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

// True when another open file description holds the lock.
bool lockHeld(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

bool lockHeldAt(const std::filesystem::path& lockFile) {
    FileDescriptor fd = openLock(lockFile);
    return fd && lockHeld(fd.get());
}

// The pids the lock file names: the program's on its first line, the keeper's
// on the second (when a keeper runs the program); 0 for one that is not there.
struct RecordedPids {
    int program = 0;
    int keeper = 0;
    bool operator==(const RecordedPids&) const = default;
};

int pidAt(const char* begin, const char* end) {
    int pid = 0;
    auto [last, error] = std::from_chars(begin, end, pid);
    if (error != std::errc() || last == begin || pid <= 1) return 0;
    return pid;
}

RecordedPids recordedPids(int fd) {
    char text[64];
    ssize_t got = ::pread(fd, text, sizeof text, 0);
    if (got <= 0) return {};
    const char* end = text + got;
    const char* lineEnd = std::find(static_cast<const char*>(text), end, '\n');
    RecordedPids pids{.program = pidAt(text, lineEnd)};
    if (lineEnd != end) pids.keeper = pidAt(lineEnd + 1, end);
    return pids;
}

int recordedPid(int fd) { return recordedPids(fd).program; }

// Polls until nobody holds the lock or `wait` has passed.
bool waitForRelease(const std::filesystem::path& lockFile, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (!lockHeldAt(lockFile)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- the children (async-signal-safe only) ----

void writeAll(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

[[noreturn]] void failChild(int report, int error) noexcept {
    char message[1 + sizeof(int)];
    message[0] = reportFailed;
    std::memcpy(message + 1, &error, sizeof error);
    writeAll(report, message, sizeof message);
    ::_exit(127);
}

// failChild once the lock is taken: the lock is given up before the report, so
// a caller that reads the failure finds the service not running (the process
// may still be on its way out).
[[noreturn]] void failHoldingLock(int report, int lock, int error) noexcept {
    ::flock(lock, LOCK_UN);
    ::close(lock);
    failChild(report, error);
}

// The decimal text of a positive number and a line feed.
std::size_t formatPid(pid_t pid, char* out) noexcept {
    char digits[16];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid > 0);
    for (std::size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    out[count] = '\n';
    return count + 1;
}

struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* lockFile;
    // With a keeper: the argument that receives the lock's descriptor number
    // (room for the digits and a terminating zero); null without one.
    char* lockArgument;
    int report;  // write end of the report pipe (close-on-exec)
    int maximumDescriptor;
};

[[noreturn]] void runService(const ChildPlan& plan) noexcept {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);
    }
    ::umask(077);
    if (::chdir("/") != 0) failChild(plan.report, errno);

    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) failChild(plan.report, errno);
    for (int target = 0; target <= 2; ++target) {
        if (::dup2(null, target) != target) failChild(plan.report, errno);
    }
    if (null > 2) ::close(null);

    int lock = ::open(plan.lockFile, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (lock < 0) failChild(plan.report, errno);
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            writeAll(plan.report, &reportLockHeld, 1);
            ::_exit(0);
        }
        failChild(plan.report, errno);
    }
    // The program's pid on the first line; with a keeper that line stays empty
    // and the keeper's pid goes on the second until the keeper records the
    // program it starts.
    char text[24];
    std::size_t length = 0;
    if (plan.lockArgument != nullptr) text[length++] = '\n';
    length += formatPid(::getpid(), text + length);
    if (::ftruncate(lock, 0) != 0) failHoldingLock(plan.report, lock, errno);
    if (::pwrite(lock, text, length, 0) != static_cast<ssize_t>(length)) failHoldingLock(plan.report, lock, errno);

    // Nothing of this process but 0-2 and the lock reaches the program.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd <= plan.maximumDescriptor; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (::fcntl(lock, F_SETFD, 0) != 0) failHoldingLock(plan.report, lock, errno);
    if (plan.lockArgument != nullptr) {
        std::size_t digits = formatPid(lock, plan.lockArgument);
        plan.lockArgument[digits - 1] = '\0';  // the number without its line feed
    }

    ::execve(plan.program, plan.argv, plan.envp);
    failHoldingLock(plan.report, lock, errno);
}

}  // namespace

DirectSpawnService::DirectSpawnService(ServiceDefinition definition, DirectSpawnOptions options)
    : definition_(std::move(definition)), options_(std::move(options)) {
    requireUsable(definition_);
}

ServiceStatus DirectSpawnService::status() noexcept {
    if (!isExecutableFile(definition_.executable) ||
        (!definition_.keeper.empty() && !isExecutableFile(definition_.keeper))) {
        return ServiceStatus::notFound;
    }
    return lockHeldAt(definition_.lockFile) ? ServiceStatus::enabled : ServiceStatus::notRegistered;
}

int DirectSpawnService::runningPid() const noexcept {
    FileDescriptor fd = openLock(definition_.lockFile);
    if (!fd || !lockHeld(fd.get())) return 0;
    return recordedPid(fd.get());
}

void DirectSpawnService::registerService() {
    try {
        checkRuntimeDirectory(definition_.lockFile.parent_path());
    } catch (const RuntimeDirectoryError& error) {
        throw ServiceManagerError(ServiceManagerErrorCode::io, "lock directory is not private", error.systemError());
    }

    // Everything the children use, built before the first fork.
    // With a keeper the process that takes the lock runs the keeper, which runs
    // the program: <keeper> <lock descriptor> <first restart delay> <program> <arguments>.
    const bool kept = !definition_.keeper.empty();
    const std::string program = kept ? definition_.keeper.string() : definition_.executable.string();
    const std::string lockFile = definition_.lockFile.string();
    std::vector<std::string> argumentText;
    argumentText.push_back(program);
    if (kept) {
        argumentText.emplace_back(16, '\0');  // the lock's descriptor, written in the child
        argumentText.push_back(std::to_string(options_.restartDelay.count()));
        argumentText.push_back(definition_.executable.string());
    }
    argumentText.insert(argumentText.end(), definition_.arguments.begin(), definition_.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argumentText) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentText = options_.environment;
    if (options_.inheritEnvironment) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environmentText.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& entry : environmentText) envp.push_back(entry.data());
    envp.push_back(nullptr);
    struct rlimit files {};
    int maximumDescriptor = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        maximumDescriptor = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20)) - 1;
    }

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw ServiceManagerError(ServiceManagerErrorCode::spawnFailed, "pipe failed", errno);
    }
    FileDescriptor reader(ends[0]);
    FileDescriptor writer(ends[1]);
    const ChildPlan plan{program.c_str(),    argv.data(),  envp.data(),      lockFile.c_str(),
                         kept ? argv[1] : nullptr, writer.get(), maximumDescriptor};

    pid_t first = ::fork();
    if (first < 0) {
        throw ServiceManagerError(ServiceManagerErrorCode::spawnFailed, "fork failed", errno);
    }
    if (first == 0) {
        // A new session, then a grandchild that is no session leader and is
        // adopted as soon as this process ends: it never gets a terminal.
        if (::setsid() < 0) failChild(plan.report, errno);
        pid_t second = ::fork();
        if (second < 0) failChild(plan.report, errno);
        if (second > 0) ::_exit(0);
        runService(plan);
    }
    writer.reset();
    int wstatus = 0;
    while (::waitpid(first, &wstatus, 0) < 0 && errno == EINTR) {
    }

    char report[1 + sizeof(int)];
    std::size_t got = 0;
    while (got < sizeof report) {
        ssize_t n = ::read(reader.get(), report + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0 || report[0] == reportLockHeld) {
        return;  // the program runs, or another instance already did
    }
    int error = EIO;
    if (report[0] == reportFailed && got == sizeof report) std::memcpy(&error, report + 1, sizeof error);
    throw ServiceManagerError(ServiceManagerErrorCode::spawnFailed, "service could not be started", error);
}

void DirectSpawnService::unregisterService() {
    FileDescriptor fd = openLock(definition_.lockFile);
    if (!fd || !lockHeld(fd.get())) return;
    const RecordedPids pids = recordedPids(fd.get());

    // Pidfds pin the processes; the lock and the recorded pids are read again
    // after they are opened, so a signal goes only to processes that hold the
    // lock now. A keeper is stopped first: it passes the signal on to the
    // program and starts nothing again.
    FileDescriptor program;
    FileDescriptor keeper;
    if (pids.program > 0) program.reset(openPidfd(pids.program));
    if (pids.keeper > 0) keeper.reset(openPidfd(pids.keeper));
    if (!(lockHeld(fd.get()) && recordedPids(fd.get()) == pids)) {
        program.reset();
        keeper.reset();
    }
    auto stopWith = [&](int signal, std::chrono::milliseconds wait) {
        if (keeper) signalPidfd(keeper.get(), signal);
        if (program && (!keeper || signal == SIGKILL)) signalPidfd(program.get(), signal);
        return waitForRelease(definition_.lockFile, wait);
    };
    if (stopWith(SIGTERM, options_.termWait) || stopWith(SIGKILL, options_.killWait)) return;
    throw ServiceManagerError(ServiceManagerErrorCode::stopFailed, "service still holds its lock");
}

}  // namespace velthor::platform
