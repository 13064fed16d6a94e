#pragma once
// The posix_spawn objects of a child that this module starts: file actions and
// attributes, destroyed with the value, with SIGPIPE at its default action and
// an empty signal mask in the child (the spawning thread may block SIGPIPE).

#include <spawn.h>

namespace velthor::enrollment {

class SpawnSetup {
public:
    // helperUnavailable when either object cannot be made.
    explicit SpawnSetup(short extraFlags = 0);
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup();

    // False when setting the signal handling failed; the child must not be started then.
    bool ready() const noexcept { return ready_; }

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

private:
    bool ready_ = false;
};

}  // namespace velthor::enrollment
