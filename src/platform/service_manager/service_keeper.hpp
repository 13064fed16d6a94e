#pragma once
// The keeper of a directly spawned service: what a user manager does for a unit
// with Restart=on-failure, for machines without one.
//
// The direct-spawn backend starts the keeper (libexec/velthor/service-keeper)
// with the service's lock already taken, as
//
//     service-keeper <lock descriptor> <first restart delay, ms> <program> [arguments...]
//
// The keeper starts the program as its child; the child inherits the lock, so
// the lock stays held while either process lives and no second instance can
// start even when the keeper itself is killed. The lock file names both
// processes: "<program pid>\n<keeper pid>\n", the first line empty while the
// keeper waits to start the program again.
//
// When the program ends:
// - a clean end (exit status 0, or ended by SIGTERM, SIGINT, SIGHUP or SIGPIPE,
//   the signals a service manager counts as a clean stop): the keeper ends too;
// - a failure (any other status or signal): the keeper starts it again after a
//   delay that doubles with each failure in a row (first delay, twice that, ...,
//   at most `longestDelay`); a run of at least `stableRun` starts the count anew.
//   After `startLimit` quick failures in a row it gives up and ends (status 1),
//   which gives up the lock: the service is then not registered, and the next
//   registration (the app's reconnect, its next launch) starts it afresh.
// SIGTERM, SIGINT or SIGHUP to the keeper is passed to the program, and the
// keeper ends once the program has, whatever its status; nothing is restarted.

#include <chrono>
#include <optional>

namespace velthor::platform {

struct RestartPolicy {
    std::chrono::milliseconds firstDelay{2000};
    std::chrono::milliseconds longestDelay{60000};
    std::chrono::milliseconds stableRun{10000};
    int startLimit = 5;
};

enum class ProgramEnd { clean, failed };

// How a wait status of the program counts.
ProgramEnd programEnd(int waitStatus) noexcept;

// The failures in a row so far.
struct RestartCount {
    int quickFailures = 0;
};

// The delay before the next start after the program ended as `end` having run
// for `ranFor`; nothing when it is not started again. Updates `count`.
std::optional<std::chrono::milliseconds> restartDelay(const RestartPolicy& policy, RestartCount& count, ProgramEnd end,
                                                      std::chrono::milliseconds ranFor) noexcept;

// The keeper program's entry: argv as above. Returns the process's exit status.
int runServiceKeeper(int argc, char** argv);

}  // namespace velthor::platform
