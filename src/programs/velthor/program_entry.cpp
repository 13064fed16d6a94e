#include "programs/velthor/program_entry.hpp"

#include <vector>

#include "app/shell/desktop_entry.hpp"
#include "core/assembly/core_mode.hpp"
#include "protocol/headless_process.hpp"
#include "protocol/mac_core_identity.hpp"

namespace velthor::programs::velthor {

bool isCoreMode(std::span<const std::string> arguments) noexcept {
    const auto rest = arguments.empty() ? arguments : arguments.subspan(1);
    return rest.size() == 1 && rest.front() == coreModeArgument;
}

int runVelthor(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (isCoreMode(arguments)) return core::assembly::runCore();
    // The app leaves no core file. It holds no long-lived secret and stays
    // dumpable: the core checks its executable through /proc.
    try {
        protocol::MacHeadlessProcess::disableCoreDumps();
    } catch (const protocol::MacCoreIPCError&) {
        return 1;
    }
    return app::shell::runDesktopApp(argc, argv);
}

}  // namespace velthor::programs::velthor
