/*
 * Sets the core file limit to zero, then clears the dumpable flag, and throws at the first step
 * that fails; a throw from the second step leaves the limit already lowered.
 */
#include "platform/process_hardening.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velthor::platform {

void hardenProcess() {
    const rlimit noCore{0, 0};
    if (::setrlimit(RLIMIT_CORE, &noCore) != 0) {
        // Saved first, because building the message may change errno.
        int error = errno;
        throw ProcessHardeningError(ProcessHardeningErrorCode::noCoreLimit,
                                    std::string("setrlimit(RLIMIT_CORE): ") + std::strerror(error), error);
    }
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        int error = errno;
        throw ProcessHardeningError(ProcessHardeningErrorCode::notDumpable,
                                    std::string("prctl(PR_SET_DUMPABLE): ") + std::strerror(error), error);
    }
}

}  // namespace velthor::platform
