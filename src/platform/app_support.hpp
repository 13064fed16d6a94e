#pragma once
// Per-user application data folder "Velthor" under the XDG data directory, private (0700).

#include "platform/user_directories.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace velthor::platform {

inline constexpr std::string_view kApplicationSupportFolderName = "Velthor";
inline constexpr mode_t kPrivateDirectoryMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// <data>/Velthor without touching the disk. Throws FileError(noHomeDirectory).
std::filesystem::path applicationSupportPath(const UserDirectories& directories);
// The same, created (with missing parents) 0700. Throws FileError.
std::filesystem::path applicationSupportDirectory(const UserDirectories& directories);

}  // namespace velthor::platform
