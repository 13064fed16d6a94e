#include "VelthorMac/program_entry.hpp"

#include <unistd.h>

#include <vector>

#include "VelthorMac/core_mode.hpp"

namespace velthor::app {

bool isCoreMode(std::span<const std::string> arguments) noexcept {
    const auto rest = arguments.empty() ? arguments : arguments.subspan(1);
    return rest.size() == 1 && rest.front() == coreModeArgument;
}

int runVelthor(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (isCoreMode(arguments)) return runCore();
    // The desktop app is a program of its own making; this build has the core only.
    static constexpr std::string_view message = "Velthor: the desktop app is not part of this build; run with --core\n";
    (void)!::write(2, message.data(), message.size());
    return 2;
}

}  // namespace velthor::app
