#pragma once
// Helpers of the encrypted store tests: private temporary directories, fixed
// keys, one operation run to its end, and what lies on disk.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "base/secret_bytes.hpp"
#include "database/connection.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::core::store::testing {

namespace fs = std::filesystem;

// This test program's folder under the system's temporary directory.
inline fs::path temporaryRoot() {
    return fs::temp_directory_path() / ("velthor-persistence-" + std::to_string(::getpid()));
}

// A fresh (not yet existing) directory below it for each use.
inline fs::path freshDirectory(std::string_view label) {
    static std::atomic<int> counter{0};
    const fs::path path = temporaryRoot() / (std::string(label) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    return path;
}

// Removes the program's folder when the program ends: one object per program,
// whichever test files include this header.
struct TemporaryRootRemoval {
    ~TemporaryRootRemoval() {
        std::error_code ignored;
        fs::remove_all(temporaryRoot(), ignored);
    }
};
inline const TemporaryRootRemoval temporaryRootRemoval;

// A database key of 32 equal bytes.
inline base::SecretBytes key(std::uint8_t fill) {
    base::SecretBytes out(database::databaseKeyBytes);
    std::fill(out.begin(), out.end(), fill);
    return out;
}

// Runs one store operation to its end on a loop of the calling thread.
template <class R>
R run(boost::asio::awaitable<R> operation) {
    platform::async::TestLoop loop;
    return loop.run(std::move(operation));
}

inline std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The permission bits of the entry itself (a link is not followed); 0 when it
// cannot be read.
inline mode_t modeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

}  // namespace velthor::core::store::testing
