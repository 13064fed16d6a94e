#include "platform/process_hardening.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/testing/in_child.hpp"

namespace velthor::platform {
namespace {

// Runs in a child: the hardening is irreversible for the process that does it.
TEST(ProcessHardening, TurnsOffDumpingAndCoreFiles) {
    testing::expectSucceedsInChild([] {
        try {
            hardenProcess();
        } catch (...) {
            return 10;
        }
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 11;
        rlimit limit{};
        if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0) return 12;
        // The hard limit is down too: the process cannot raise it again.
        const rlimit raise{RLIM_INFINITY, RLIM_INFINITY};
        if (::geteuid() != 0 && ::setrlimit(RLIMIT_CORE, &raise) == 0) return 13;
        return 0;
    });
}

}  // namespace
}  // namespace velthor::platform
