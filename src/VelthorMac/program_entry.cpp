/*
 * Picks the core or the desktop app from the command line alone, before either starts.
 */
#include "VelthorMac/program_entry.hpp"

#include <vector>

#include "VelthorApp/shell/desktop_entry.hpp"
#include "VelthorMac/core_mode.hpp"

namespace velthor::app {

bool isCoreMode(std::span<const std::string> arguments) noexcept {
    // Drops the program path; an empty span stays as it is, because subspan(1) would be undefined
    // on it.
    const auto rest = arguments.empty() ? arguments : arguments.subspan(1);
    return rest.size() == 1 && rest.front() == coreModeArgument;
}

int runVelthor(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (isCoreMode(arguments)) return runCore();
    return runDesktopApp(argc, argv);
}

}  // namespace velthor::app
