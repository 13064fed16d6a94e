/*
 * Checks how the data and configuration directories are picked from a plain UserDirectories value
 * and how the application folder is placed below them. The first two tests only compute paths, so
 * the homes they name need not exist. The last one creates folders under a temporary home and
 * reads their modes back.
 */
#include "platform/app_support.hpp"

#include "platform/atomic_file.hpp"
#include "platform/testing/expect_error.hpp"
#include "platform/testing/temp_directory.hpp"

#include <gtest/gtest.h>

namespace velthor::platform {
namespace {

using testing::TempDirectory;
using testing::fileMode;

TEST(UserDirectories, XdgDirectoriesAreHonouredOnlyWhenAbsolute) {
    struct Case {
        std::optional<std::string> xdg;
        std::string expectedData;
        std::string expectedConfig;
    };
    // Each value goes into both XDG fields, so one row checks both fallbacks. "~/data" counts as
    // relative because the tilde is not expanded.
    const Case cases[] = {
        {"/srv/xdg", "/srv/xdg", "/srv/xdg"},
        {std::nullopt, "/home/u/.local/share", "/home/u/.config"},
        {"", "/home/u/.local/share", "/home/u/.config"},
        {"relative/dir", "/home/u/.local/share", "/home/u/.config"},
        {"~/data", "/home/u/.local/share", "/home/u/.config"},
    };
    for (const auto& c : cases) {
        UserDirectories dirs;
        dirs.home = "/home/u";
        dirs.xdgDataHome = c.xdg;
        dirs.xdgConfigHome = c.xdg;
        EXPECT_EQ(dirs.dataDirectory(), c.expectedData) << c.xdg.value_or("<unset>");
        EXPECT_EQ(dirs.configDirectory(), c.expectedConfig) << c.xdg.value_or("<unset>");
    }
    UserDirectories dirs;
    dirs.home = "/home/u";
    dirs.xdgDataHome = "/srv/xdg";
    EXPECT_EQ(applicationSupportPath(dirs), "/srv/xdg/Velthor");
}

TEST(UserDirectories, NoUsableHomeIsATypedError) {
    for (const std::optional<std::string>& home : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                   std::optional<std::string>{"relative"}}) {
        UserDirectories dirs;
        dirs.home = home;
        // No XDG data directory is set yet, so the path depends on home alone and the lookup
        // throws.
        testing::expectError<FileError>([&] { (void)applicationSupportPath(dirs); }, FileErrorCode::noHomeDirectory);
        dirs.xdgDataHome = "/srv/data";  // an absolute XDG directory needs no home
        EXPECT_EQ(applicationSupportPath(dirs), "/srv/data/Velthor");
    }
}

TEST(ApplicationSupport, IsCreatedPrivateWithItsMissingParents) {
    TempDirectory dir;
    UserDirectories dirs;
    dirs.home = dir.path().string();
    auto path = applicationSupportDirectory(dirs);
    EXPECT_EQ(path, dir / ".local" / "share" / "Velthor");
    EXPECT_EQ(fileMode(path), 0700);
    // The same call had to create .local, so the parent must be as private as the folder itself.
    EXPECT_EQ(fileMode(dir / ".local"), 0700);
    EXPECT_EQ(applicationSupportDirectory(dirs), path);  // idempotent
}

}  // namespace
}  // namespace velthor::platform
