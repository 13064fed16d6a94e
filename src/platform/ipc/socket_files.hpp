#pragma once
// The socket files this process made, removed when it ends cleanly.
//
// A listener that binds a socket file records it (rememberOwnSocketFile, after
// bind). removeOwnSocketFiles unlinks each recorded path whose file is still
// the one this process made (same device and inode): a file that another
// instance has since bound at the same path is left alone. It makes only
// async-signal-safe calls, so a termination signal's handler can run it.
//
// removeOwnSocketFilesOnTermination installs handlers for SIGTERM, SIGINT and
// SIGHUP (each one not ignored at that moment) that remove the files and then
// end the process by the same signal's default action, so the exit status is
// what it was without them. Programs with no termination path of their own
// (the core, keyporter) install it; the app removes its files once its event
// loop has ended.
//
// At most maximumOwnSocketFiles files are recorded (a process binds a handful);
// paths longer than a socket address holds are not recorded.

#include <cstddef>
#include <filesystem>

namespace velthor::platform::ipc {

inline constexpr std::size_t maximumOwnSocketFiles = 16;

void rememberOwnSocketFile(const std::filesystem::path& path) noexcept;
void removeOwnSocketFiles() noexcept;
void removeOwnSocketFilesOnTermination() noexcept;

}  // namespace velthor::platform::ipc
