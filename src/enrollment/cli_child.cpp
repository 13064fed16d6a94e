/*
 * Locates a trusted command-line tool, runs it as a child process with piped input and output, and
 * builds the vault listing on top of that. A listing goes from verifiedCLI through runCLI and
 * runChild to ChildOperation::run, which does the work on a blocking thread while the coroutine
 * waits. That loop polls the pipes, the child's state, the deadline and the cancelled flag in
 * turn. The flag is the state shared between threads, guarded by the operation's mutex. Once the
 * pipes are set up, failures in the loop go through stopChild before they throw.
 */
#include "enrollment/cli_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "enrollment/enrollment_error.hpp"
#include "enrollment/enrollment_protocol.hpp"
#include "identity/enrollment_issuing.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/errors.hpp"
#include "platform/child_process.hpp"
#include "platform/file_descriptor.hpp"
#include "schema/json_codec.hpp"

namespace velthor::enrollment {
namespace {

using Code = EnrollmentAuthorizationErrorCode;
using platform::FileDescriptor;
using Monotonic = std::chrono::steady_clock;

constexpr std::size_t readChunk = 4096;
// Together with readChunk this caps the output rate: 8,388,608 bytes need at least 2,048 reads of
// 4,096 bytes, so about 20 seconds of pauses. A longer pause or a smaller chunk eats into the 120
// second default deadline.
constexpr auto passPause = std::chrono::milliseconds(10);
constexpr auto killPause = std::chrono::milliseconds(100);

// stat follows symbolic links, so a link to an executable regular file qualifies here; the
// ownership check comes later, on the resolved path.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Tests one path component. A file must belong to the given owner, while a directory may also
// belong to root. With owner 0, mode 0755 passes, 0775 fails on the group write bit, and a
// directory with mode 1777 passes as sticky.
bool ownedAndClosed(const struct stat& info, uid_t owner, bool directory) {
    const bool ownerOK = info.st_uid == owner || (directory && info.st_uid == 0);
    // A root-owned sticky directory (/tmp) may be writable by all: in it only
    // the owner of an entry or root can rename or remove that entry, so the
    // next component, which is checked in turn, cannot be swapped by others.
    const bool stickyRootDirectory = directory && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
    return ownerOK && (stickyRootDirectory || (info.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

// The parent's ends of one run's pipes, non-blocking.
struct Pipes {
    FileDescriptor inputWrite, outputRead;
};

// Both ends must be non-blocking because one thread serves them in turn. A blocking write could
// wait on a child that is itself waiting for its full output pipe to be read.
Pipes takePipes(platform::ChildProcess& child) {
    Pipes pipes{child.takeInput(), child.takeOutput()};
    // Linux has no per-descriptor SIGPIPE switch: the writing thread blocks
    // SIGPIPE instead (see SigpipeBlock), so a closed pipe gives EPIPE only.
    if (::fcntl(pipes.inputWrite.get(), F_SETFL, O_NONBLOCK) != 0 ||
        ::fcntl(pipes.outputRead.get(), F_SETFL, O_NONBLOCK) != 0) {
        throwEnrollmentError(Code::helperUnavailable);
    }
    return pipes;
}

// Blocks SIGPIPE in the calling thread for the life of the run and discards a
// SIGPIPE that a write raised for this thread, so that a child that stops
// reading gives EPIPE and never ends the service.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    }
    ~SigpipeBlock() {
        // Has to come before the old mask returns: a SIGPIPE still pending would be delivered as
        // soon as it is unblocked.
        discardPending();
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    void discardPending() {
        const timespec zero{0, 0};
        // The zero timeout makes this a poll; with nothing pending the call returns -1 and the
        // loop ends.
        while (::sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
        }
    }

private:
    sigset_t set_{};
    sigset_t previous_{};
};

// Collects the child's end; a child that cannot be collected is killed and
// collected when its ChildProcess goes.
void reap(platform::ChildProcess& child) {
    try {
        child.waitBlocking();
    } catch (const platform::ChildProcessError&) {
        // Left to the ChildProcess's own end.
    }
}

// Signals the group, reaps the child and closes the parent's ends; what every
// failure after the spawn does before it throws.
void stopChild(platform::ChildProcess& child, Pipes& pipes, Bytes& collected) {
    // Wiped before clear(), which only sets the size to zero and leaves the old bytes in the
    // buffer.
    identity::wipeData(collected);
    collected.clear();
    child.signal(SIGTERM);
    // Gives the group 100 ms to end by itself after SIGTERM before SIGKILL forces it.
    std::this_thread::sleep_for(killPause);
    child.signal(SIGKILL);
    reap(child);
    pipes.inputWrite.close();
    pipes.outputRead.close();
}

}  // namespace

std::filesystem::path verifiedCLI(const CLILocations& locations) {
    // Only the first executable candidate is considered. If it then fails the ownership check, the
    // call throws and does not go on to the next location.
    const auto found = std::find_if(locations.candidates.begin(), locations.candidates.end(), isExecutableFile);
    if (found == locations.candidates.end()) {
        throwEnrollmentError(Code::cliNotInstalled);
    }
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(*found, error);
    if (error) {
        throwEnrollmentError(Code::helperUnavailable);
    }
    checkTrustedExecutable(resolved, locations.trustedOwner);
    return resolved;
}

// Expects a path with its links already resolved: lstat does not follow a link in the last
// component, so one left there is refused as not being a regular file.
void checkTrustedExecutable(const std::filesystem::path& resolved, uid_t trustedOwner) {
    struct stat info {};
    if (!resolved.is_absolute() || ::lstat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !ownedAndClosed(info, trustedOwner, false)) {
        throwEnrollmentError(Code::helperUnavailable);
    }
    // Walks up to and including the root: for /usr/bin/op it checks /usr/bin, /usr and /. The
    // break is needed because the parent of / is / again.
    for (std::filesystem::path directory = resolved.parent_path();; directory = directory.parent_path()) {
        if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            !ownedAndClosed(info, trustedOwner, true)) {
            throwEnrollmentError(Code::helperUnavailable);
        }
        if (directory == directory.root_path()) {
            break;
        }
    }
}

ChildEnvironment cliEnvironment(const std::string& home) {
    return {
        {"HOME", home},
        {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
        {"LANG", "en_US.UTF-8"},
        {"OP_BIOMETRIC_UNLOCK_ENABLED", "true"},
    };
}

ChildOperation::ChildOperation(std::filesystem::path executable, std::vector<std::string> arguments,
                               ChildEnvironment environment)
    : executable_(std::move(executable)), arguments_(std::move(arguments)), environment_(std::move(environment)) {}

// Only sets the flag and signals nothing itself; run() sees it before the spawn, after each pause
// and once more before it returns the output.
void ChildOperation::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

bool ChildOperation::isCancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

platform::ChildProcess ChildOperation::spawn() {
    platform::ChildCommand command{
        .program = executable_,
        .arguments = arguments_,
        .environment = std::vector<std::string>(),
        .input = platform::ChildStream::pipe,
        .output = platform::ChildStream::pipe,
        .error = platform::ChildStream::null,
        .workingDirectory = std::filesystem::path("/"),
        .ownProcessGroup = true,
    };
    command.environment->reserve(environment_.size());
    for (const auto& [name, value] : environment_) {
        command.environment->push_back(name + "=" + value);
    }
    std::optional<platform::ChildProcess> child;
    try {
        child.emplace(platform::ChildProcess::start(command));
    } catch (const platform::ChildProcessError&) {
        // Reported below, once the environment copies are wiped.
    }
    // Runs on success and failure alike, which is why a failed start is only noted above and
    // thrown below.
    for (auto& text : *command.environment) identity::wipeData(text);
    if (!child) {
        throwEnrollmentError(Code::helperUnavailable);
    }
    return std::move(*child);
}

Bytes ChildOperation::run(ByteView input, double timeoutSeconds, std::size_t outputLimit) {
    // NaN would slip past the <= 0 test, and infinity cannot be converted to the clock's duration,
    // so both are refused here.
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0) {
        throwEnrollmentError(Code::authorizationFailed);
    }
    SigpipeBlock sigpipe;
    const auto deadline =
        Monotonic::now() + std::chrono::duration_cast<Monotonic::duration>(std::chrono::duration<double>(timeoutSeconds));

    std::optional<platform::ChildProcess> started;
    {
        // Held across the spawn: a cancellation is seen either before the child
        // exists or after it is known.
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            throw platform::async::TaskCancelled();
        }
        started.emplace(spawn());
    }
    platform::ChildProcess& child = *started;
    Pipes pipes = takePipes(child);

    Bytes collected;
    // Both helpers always throw, and the loop relies on it: no code after a call to them runs.
    auto fail = [&](Code code) {
        stopChild(child, pipes, collected);
        throwEnrollmentError(code);
    };
    auto failCancelled = [&] {
        stopChild(child, pipes, collected);
        throw platform::async::TaskCancelled();
    };
    // Catches a cancellation that arrived while the pipes were being set up, before any input is
    // written.
    if (isCancelled()) {
        failCancelled();
    }

    std::size_t written = 0;
    bool inputClosed = false;
    bool outputEnded = false;
    std::array<std::uint8_t, readChunk> buffer{};
    for (;;) {
        if (Monotonic::now() >= deadline) {
            fail(Code::authorizationFailed);
        }
        if (!inputClosed) {
            if (written < input.size()) {
                // A write may take only part of the input. With 100,000 bytes and a pipe that has
                // room for 65,536, the first pass writes that many and later passes send the other
                // 34,464 from the offset. EAGAIN means the pipe is full and the next pass tries
                // again.
                const ssize_t count = ::write(pipes.inputWrite.get(), input.data() + written, input.size() - written);
                if (count > 0) {
                    written += static_cast<std::size_t>(count);
                } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
                    sigpipe.discardPending();
                    fail(Code::authorizationFailed);
                }
            }
            // Closing the pipe is what gives the child its end of input. Empty input satisfies
            // this on the first pass, with no write at all.
            if (written == input.size()) {
                pipes.inputWrite.close();
                inputClosed = true;
            }
        }
        if (!outputEnded) {
            const ssize_t count = ::read(pipes.outputRead.get(), buffer.data(), buffer.size());
            if (count > 0) {
                // Tested before the bytes are added, so collected never exceeds the limit. With a
                // limit of 65,536, exactly 65,536 bytes are accepted and one more fails the run.
                if (collected.size() + static_cast<std::size_t>(count) > outputLimit) {
                    fail(Code::invalidCredential);
                }
                collected.insert(collected.end(), buffer.begin(), buffer.begin() + count);
            } else if (count == 0) {
                // A read of 0 means that every writer has closed the pipe, including processes the
                // child started that inherited it.
                outputEnded = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                fail(Code::authorizationFailed);
            }
        }
        std::optional<platform::ChildExit> end;
        try {
            end = child.endedWith();
        } catch (const platform::ChildProcessError&) {
            // A child whose state cannot be read is not a running one.
            fail(Code::authorizationFailed);
        }
        // Both conditions are needed: a child can exit with output still in the pipe, and
        // returning then would cut it short. If a descendant keeps the pipe open, the loop goes on
        // until the deadline or a cancellation.
        if (end && outputEnded) {
            if (end->succeeded() && inputClosed) {
                // The last look at the flag, taken under the lock: a cancel() that comes later no
                // longer turns the finished run into a cancelled one. The lock is released before
                // stopChild, whose 100 ms sleep would otherwise hold up cancel().
                std::unique_lock lock(mutex_);
                if (cancelled_) {
                    lock.unlock();
                    failCancelled();
                }
                if (Monotonic::now() >= deadline) {
                    lock.unlock();
                    fail(Code::authorizationFailed);
                }
                lock.unlock();
                // Ends whatever the child left running in its group.
                child.signal(SIGTERM);
                // No pause after SIGTERM here, since the child itself has already ended and its
                // output is complete.
                child.signal(SIGKILL);
                reap(child);
                pipes.inputWrite.close();
                pipes.outputRead.close();
                return collected;
            }
            // Status 0 with input still unsent also gets here, matches no special status and ends
            // as authorizationFailed.
            if (end->exitedWith(6)) {
                fail(Code::wrongRootKey);
            }
            fail(Code::authorizationFailed);
        }
        std::this_thread::sleep_for(passPause);
        if (isCancelled()) {
            failCancelled();
        }
    }
}

asio::awaitable<Bytes> runChild(std::shared_ptr<ChildOperation> operation, Bytes input, std::size_t outputLimit,
                                double timeoutSeconds) {
    // The run blocks a thread of its own; that thread reaches nothing of the
    // caller's context, so the caller may go away while it finishes.
    auto body = [operation, input = std::move(input), outputLimit, timeoutSeconds] {
        return operation->run(input, timeoutSeconds, outputLimit);
    };
    // Both closures share ownership of the operation, so it stays alive for the running thread
    // even after the awaiting coroutine is gone.
    auto stop = [operation] { operation->cancel(); };
    co_return co_await platform::async::runBlocking<Bytes>(std::move(body), std::move(stop));
}

asio::awaitable<Bytes> runCLI(const std::filesystem::path& cli, std::vector<std::string> arguments, Bytes input,
                              const std::string& home) {
    auto operation = std::make_shared<ChildOperation>(cli, std::move(arguments), cliEnvironment(home));
    co_return co_await runChild(std::move(operation), std::move(input), cliOutputLimit);
}

// The returned function must outlive each awaitable it hands out: runCLI takes cli and home by
// reference and reads them only once it is awaited. The arguments and input are moved into the
// coroutine and have no such limit.
CLIRun boundCLI(std::filesystem::path cli, std::string home) {
    return [cli = std::move(cli), home = std::move(home)](std::vector<std::string> arguments,
                                                          Bytes input) -> asio::awaitable<Bytes> {
        return runCLI(cli, std::move(arguments), std::move(input), home);
    };
}

// Orders "Vault 2" before "Vault 10", as digit runs compare by value. "Work" and "work" are equal
// at secondary strength, so the byte comparison at the end decides and puts "Work" first. That
// comparison also serves when the collator could not be created or reports an error.
bool vaultNameBefore(const std::string& a, const std::string& b) {
    UErrorCode status = U_ZERO_ERROR;
    // Built once, on the first call, and then shared; a failed creation is kept as null and not
    // tried again.
    static const std::unique_ptr<const icu::Collator> collator = [] {
        UErrorCode made = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> created(icu::Collator::createInstance(icu::Locale::getRoot(), made));
        if (U_FAILURE(made) || !created) {
            return std::unique_ptr<const icu::Collator>();
        }
        created->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, made);
        created->setStrength(icu::Collator::SECONDARY);
        return std::unique_ptr<const icu::Collator>(std::move(created));
    }();
    if (collator) {
        const UCollationResult order = collator->compareUTF8(a, b, status);
        if (U_SUCCESS(status) && order != UCOL_EQUAL) {
            return order == UCOL_LESS;
        }
    }
    return a < b;
}

asio::awaitable<std::string> listCLIVaults(const CLILocations& locations, const std::string& home) {
    const auto cli = verifiedCLI(locations);
    std::vector<std::string> arguments{"vault", "list", "--format", "json"};
    const Bytes output = co_await runCLI(cli, std::move(arguments), Bytes(), home);
    auto vaults = schema::decodeJsonData<std::vector<MacEnrollmentVault>>(output);
    // Vaults with identical names compare as neither before the other, so the stable sort keeps
    // them in the order the tool listed them.
    std::stable_sort(vaults.begin(), vaults.end(),
                     [](const MacEnrollmentVault& a, const MacEnrollmentVault& b) { return vaultNameBefore(a.name, b.name); });
    co_return schema::encodeJsonText(vaults);
}

}  // namespace velthor::enrollment
