#pragma once
// Core mode of the `Velthor` program, in this order:
//  1. headless preparation (no core files, standard streams on /dev/null);
//     a failure ends the process with status 1 before anything else;
//  2. the sockets the service manager handed over are taken (and its
//     variables removed) while the process has one thread;
//  3. the home directory from the password database, the private runtime
//     directory and the bundle of this executable; none: status 1;
//  4. the core's services (core_services.hpp), then the archive's two crypto
//     functions installed in the realm runtime (SRP first, SSH second) before
//     any request can arrive;
//  5. the core host started (its sockets listen from here on);
//  6. the thread parked on the event loop for the life of the process: the
//     service manager or a signal ends it.
//
// The core runs every request, actor and background pass on that one thread.
// Some work blocks it by choice, inline between two awaits, because it is
// short and its order matters more than the wait: the SQLCipher transactions
// of the request store and the vault replica (database/database.hpp), the
// atomic, fsync'd writes of keychain items (the retirement records among
// them), user defaults and the push journal files (platform/atomic_file.hpp),
// and the crypto archive's calls. What waits on anything outside the process
// (sockets, timers, child processes, the network) is awaited instead.
//
// Nothing is printed (standard error points at /dev/null from step 1 on), but
// a start that ends with status 1 leaves one error line in the system log
// ("core" category): "core did not start: <step>: <type> code <case>", where
// the step is one of the texts of core_start_step below.

#include <filesystem>
#include <string_view>

namespace velthor::core::assembly {

namespace core_start_step {
inline constexpr std::string_view preparation = "preparation";
inline constexpr std::string_view inheritedSockets = "inherited sockets";
inline constexpr std::string_view homeDirectory = "home directory";
inline constexpr std::string_view userDirectories = "user directories";
inline constexpr std::string_view runtimeDirectory = "runtime directory";
inline constexpr std::string_view bundle = "bundle";
inline constexpr std::string_view services = "services";
inline constexpr std::string_view coreHost = "core host";
inline constexpr std::string_view eventLoop = "event loop";
}  // namespace core_start_step

// Core mode for the bundle of this executable.
int runCore();

// Core mode for the bundle that holds `executable` (tests start it in a child
// process with a bundle of their own).
int runCore(const std::filesystem::path& executable);

}  // namespace velthor::core::assembly
