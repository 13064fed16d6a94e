#pragma once
// The entry of the `Velthor` program. The command line is looked at once:
// exactly one argument "--core" (after the program path, compared as exact
// text) makes the process the background core; anything else is the app.

#include <span>
#include <string>
#include <string_view>

namespace velthor::programs::velthor {

inline constexpr std::string_view coreModeArgument = "--core";

// `arguments` as the process got them, the program path first (may be empty).
bool isCoreMode(std::span<const std::string> arguments) noexcept;

// Core mode (runCore) or the app.
int runVelthor(int argc, char** argv);

}  // namespace velthor::programs::velthor
