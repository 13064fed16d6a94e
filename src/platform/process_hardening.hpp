#pragma once
// Start-up hardening of secret-holding processes: no core dumps, no ptrace or /proc access by peers.

#include "platform/error.hpp"

namespace velthor::platform {

enum class ProcessHardeningErrorCode {
    notDumpable,   // prctl(PR_SET_DUMPABLE, 0) failed
    noCoreLimit,   // setrlimit(RLIMIT_CORE, 0) failed
};

class ProcessHardeningError : public PlatformError<ProcessHardeningErrorCode> {
public:
    using PlatformError::PlatformError;
};

// Sets PR_SET_DUMPABLE to 0 and RLIMIT_CORE (soft and hard) to 0. Throws
// ProcessHardeningError; the caller is expected to stop when it does.
void hardenProcess();

}  // namespace velthor::platform
