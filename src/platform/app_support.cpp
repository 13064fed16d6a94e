/*
 * Joins the folder name to the user's data directory and, on request, creates that path with the
 * private mode; an error from either step passes to the caller.
 */
#include "platform/app_support.hpp"

#include "platform/atomic_file.hpp"

namespace velthor::platform {

std::filesystem::path applicationSupportPath(const UserDirectories& directories) {
    return directories.dataDirectory() / kApplicationSupportFolderName;
}

std::filesystem::path applicationSupportDirectory(const UserDirectories& directories) {
    auto path = applicationSupportPath(directories);
    createDirectories(path, kPrivateDirectoryMode);
    return path;
}

}  // namespace velthor::platform
