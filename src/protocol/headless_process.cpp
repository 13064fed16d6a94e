#include "protocol/headless_process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "protocol/mac_core_identity.hpp"

namespace velthor::protocol::MacHeadlessProcess {

void disableCoreDumps() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) {
        throwMacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    }
}

void prepare() {
    disableCoreDumps();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        throwMacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    }
    bool redirected = true;
    for (const int target : {0, 1, 2}) {
        // dup2 onto the descriptor itself keeps it open but also keeps its
        // close-on-exec flag, which would leave a child program without that
        // standard descriptor (and its first open would take its place).
        if (::dup2(null, target) != target || (target == null && ::fcntl(target, F_SETFD, 0) != 0)) {
            redirected = false;
            break;
        }
    }
    if (null >= 3) {
        ::close(null);
    }
    if (!redirected) {
        throwMacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    }
}

}  // namespace velthor::protocol::MacHeadlessProcess
