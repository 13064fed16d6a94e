#pragma once
// The command line of tests/e2e/road_stack.sh for the benchmarks that run the
// approval road through real processes. The programs are those of this build,
// or of VELTHOR_BENCH_BUILD_DIR when set (a copy of another build, to measure
// two builds side by side with the same bench).

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velthor_bench {

inline std::string roadStackCommand(const std::string& verb, const std::filesystem::path& directory) {
    const char* given = std::getenv("VELTHOR_BENCH_BUILD_DIR");
    const std::string build = given != nullptr && *given != '\0' ? given : VELTHOR_BUILD_DIR;
    return "bash '" + std::string(VELTHOR_SOURCE_DIR) + "/tests/e2e/road_stack.sh' " + verb + " '" + build + "' '" +
           directory.string() + "'";
}

}  // namespace velthor_bench
