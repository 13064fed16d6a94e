/*
 * Prepares the file actions and attributes for one posix_spawn call and releases both with the
 * object.
 */
#include "VelthorMacEnrollment/spawn_setup.hpp"

#include <signal.h>

#include "VelthorMacEnrollment/enrollment_error.hpp"

namespace velthor::enrollment {

SpawnSetup::SpawnSetup(short extraFlags) {
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        throwEnrollmentError(EnrollmentAuthorizationErrorCode::helperUnavailable);
    }
    // A constructor that throws never reaches the destructor, so the file actions made above are
    // destroyed by hand here.
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        throwEnrollmentError(EnrollmentAuthorizationErrorCode::helperUnavailable);
    }
    sigset_t defaults;
    sigset_t empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    // The first failing call ends the chain and leaves ready_ false. The signal sets take effect
    // only through their two flags, which is why extraFlags is added to them and cannot replace
    // them.
    ready_ = ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
             ::posix_spawnattr_setsigmask(&attributes, &empty) == 0 &&
             ::posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF |
                                                                        POSIX_SPAWN_SETSIGMASK | extraFlags)) == 0;
}

SpawnSetup::~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
}

}  // namespace velthor::enrollment
