#pragma once
// Scenarios in a network namespace of their own (made with `unshare -rn`,
// which needs no privilege beyond user namespaces): only the loopback
// interface exists there. The test re-runs itself inside the namespace
// (VELTHOR_NETNS_CHILD set) and passes when that run passes.
//
//   TEST(Suite, Name) {
//       VELTHOR_IN_NETWORK_NAMESPACE();
//       ... runs only inside the namespace ...
//   }

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velthor::testing {

inline constexpr const char* kNetnsChildMarker = "VELTHOR_NETNS_CHILD";

inline bool insideNetworkNamespace() { return std::getenv(kNetnsChildMarker) != nullptr; }

inline int netnsShell(const std::string& command) {
    const std::string withPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin; " + command;
    return std::system(withPath.c_str());
}

enum class NetnsPlace { inside, ranInside, noNamespaces };

// Outside: runs the current test inside a fresh user and network namespace
// and expects it to pass there. Inside: brings the loopback interface up.
inline NetnsPlace enterNetworkNamespace() {
    if (insideNetworkNamespace()) {
        EXPECT_EQ(netnsShell("ip link set lo up"), 0);
        return NetnsPlace::inside;
    }
    if (netnsShell("unshare -rn true >/dev/null 2>&1") != 0) {
        return NetnsPlace::noNamespaces;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const int status =
        netnsShell("unshare -rn env " + std::string(kNetnsChildMarker) + "=1 '" + self + "' --gtest_filter=" + filter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run inside the namespace failed";
    return NetnsPlace::ranInside;
}

}  // namespace velthor::testing

// The scenario's body runs only inside the namespace.
#define VELTHOR_IN_NETWORK_NAMESPACE()                                                                \
    switch (::velthor::testing::enterNetworkNamespace()) {                                            \
        case ::velthor::testing::NetnsPlace::noNamespaces:                                            \
            GTEST_SKIP() << "network namespaces cannot be made on this machine (unshare -rn fails)"; \
        case ::velthor::testing::NetnsPlace::ranInside:                                               \
            return;                                                                                   \
        case ::velthor::testing::NetnsPlace::inside:                                                  \
            break;                                                                                    \
    }
