#pragma once
// Running the 1Password command-line tool `op` (and, through `op run`, this
// program again) as a child process.
//
// Finding and trusting `op` (verifiedCLI): the first location that holds an
// executable file is used; its symbolic links are resolved, and the resolved
// file must be a regular file owned by the trusted owner (root) that neither
// group nor others may write, in directories owned by root or that owner which
// neither group nor others may write. The child is started from exactly that
// resolved path.
//
// ChildOperation runs one child to its end (see run()). Whatever way a run
// ends after the spawn, the child's whole process group has been signalled and
// the child reaped before run() returns or throws, and both pipe ends of the
// parent are closed. Failures are EnrollmentAuthorizationError cases:
//   helperUnavailable    pipes or spawn could not be set up
//   authorizationFailed  timeout not positive, the deadline passed, a read,
//                        write (EPIPE included) or wait failed, the child
//                        ended with another status than 0 or 6, by a signal,
//                        or with 0 before it took all of its input
//   invalidCredential    the child wrote more than the output limit
//   wrongRootKey         the child exited with status 6
// and a cancellation (cancel()) is platform::async::TaskCancelled.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "platform/child_process.hpp"

namespace velthor::enrollment {

namespace asio = boost::asio;
using base::Bytes;
using base::ByteView;

// Where `op` may be installed, in the order tried, and who must own it.
struct CLILocations {
    std::vector<std::filesystem::path> candidates{"/usr/bin/op", "/usr/local/bin/op"};
    uid_t trustedOwner = 0;
};

// A child's complete environment; iteration order (by name) is the order the
// child receives it in.
using ChildEnvironment = std::map<std::string, std::string>;

inline constexpr double childDeadlineSeconds = 120;
inline constexpr std::size_t cliOutputLimit = 8'388'608;
inline constexpr std::size_t issuanceOutputLimit = 65'536;

// The resolved path of a trusted `op`. cliNotInstalled when no candidate is an
// executable file; helperUnavailable when the resolved file fails the check.
std::filesystem::path verifiedCLI(const CLILocations& locations);

// The ownership and permission check of a resolved executable (see above);
// helperUnavailable on any failure, an unreadable path included.
void checkTrustedExecutable(const std::filesystem::path& resolved, uid_t trustedOwner);

// HOME, PATH, LANG and OP_BIOMETRIC_UNLOCK_ENABLED, nothing else.
ChildEnvironment cliEnvironment(const std::string& home);

class ChildOperation {
public:
    ChildOperation(std::filesystem::path executable, std::vector<std::string> arguments,
                   ChildEnvironment environment);
    ChildOperation(const ChildOperation&) = delete;
    ChildOperation& operator=(const ChildOperation&) = delete;

    // Spawns the child in a new process group, writes `input` to its standard
    // input and closes it, collects its standard output (standard error goes to
    // /dev/null) and waits for its end, in passes of one write, one read of up to
    // 4096 bytes and one non-reaping wait, 10 ms apart. Blocks the calling
    // thread for the life of the child; at most `timeoutSeconds`.
    Bytes run(ByteView input, double timeoutSeconds, std::size_t outputLimit);

    // From any thread: before the spawn, run() spawns nothing; after it, the
    // running pass loop stops the child within one pass.
    void cancel();

    // Starts the child in a new process group with pipes on its descriptors 0
    // and 1, /dev/null on 2, "/" as working directory, SIGPIPE at its default
    // action, an empty signal mask and every other descriptor closed.
    // helperUnavailable on failure.
    platform::ChildProcess spawn();

private:
    bool isCancelled();

    std::filesystem::path executable_;
    std::vector<std::string> arguments_;
    ChildEnvironment environment_;
    std::mutex mutex_;
    bool cancelled_ = false;
};

// Runs a ChildOperation on a thread of its own and awaits it. The awaiting
// task's cancellation calls cancel(); the wait then ends with the run's own end
// (a cancellation error once the child is stopped and reaped).
asio::awaitable<Bytes> runChild(std::shared_ptr<ChildOperation> operation, Bytes input, std::size_t outputLimit,
                                double timeoutSeconds = childDeadlineSeconds);

// One plain `op` command: the base environment for `home`, the 120 s deadline,
// the 8 MiB output limit.
asio::awaitable<Bytes> runCLI(const std::filesystem::path& cli, std::vector<std::string> arguments, Bytes input,
                              const std::string& home);

// An `op` command bound to a located `op` (arguments and standard input in,
// standard output out); what the root item code runs its commands through.
using CLIRun = std::function<asio::awaitable<Bytes>(std::vector<std::string> arguments, Bytes input)>;

// runCLI bound to `cli` and `home`.
CLIRun boundCLI(std::filesystem::path cli, std::string home);

// The vaults `op` lists ("vault list --format json"), as the compact JSON array
// of {"id","name"} sorted by name the way a file browser sorts names (case
// folded, digit runs by their value). A listing that is not that JSON fails
// with the JSON decoding error.
asio::awaitable<std::string> listCLIVaults(const CLILocations& locations, const std::string& home);

// The same order on its own: a before b.
bool vaultNameBefore(const std::string& a, const std::string& b);

}  // namespace velthor::enrollment
