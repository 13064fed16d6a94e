/*
 * Exercises the choice, creation and verification of the runtime directory on real files below a
 * temporary directory, and the naming of sockets as plain path computation. The fixture leaves
 * XDG_RUNTIME_DIR unset, so a test gets the fallback path unless it sets the variable's field
 * itself. Tests place good or bad entries at that path and compare the error code.
 */
#include "platform/runtime_dir.hpp"

#include "platform/testing/expect_error.hpp"
#include "platform/testing/temp_directory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace velthor::platform {
namespace {

using testing::TempDirectory;
using testing::fileMode;

// Runs the check without the creation step, so the entry is judged exactly as the test left it.
void expectRefused(const std::filesystem::path& path, RuntimeDirectoryErrorCode code) {
    testing::expectError<RuntimeDirectoryError>([&] { checkRuntimeDirectory(path); }, code, path.string());
}

class RuntimeDirectoryTest : public ::testing::Test {
protected:
    TempDirectory dir;
    UserDirectories dirs;
    void SetUp() override {
        // The parent has to exist, since runtimeDirectory does not create it.
        std::filesystem::create_directory(dir / "tmp");
        dirs.temporaryDirectory = dir / "tmp";
    }
    std::filesystem::path fallback() const { return dir / "tmp" / ("velthor-" + std::to_string(::geteuid())); }
};

TEST_F(RuntimeDirectoryTest, XdgRuntimeDirIsUsedOnlyWhenAbsoluteAndOurOwnDirectory) {
    std::filesystem::create_directory(dir / "run");
    // The target is the same directory that the first case accepts, so the link alone accounts for
    // the refusal.
    std::filesystem::create_directory_symlink(dir / "run", dir / "run-link");
    std::ofstream(dir / "file").put('x');
    const struct {
        std::optional<std::string> value;
        std::optional<std::filesystem::path> expected;  // nullopt: the fallback
    } cases[] = {
        {(dir / "run").string(), dir / "run" / "velthor"},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"relative/run", std::nullopt},
        {(dir / "missing").string(), std::nullopt},
        {(dir / "run-link").string(), std::nullopt},
        {(dir / "file").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        dirs.xdgRuntimeDir = c.value;
        // The path is merely computed here; no velthor directory is created in any of the cases.
        EXPECT_EQ(runtimeDirectoryPath(dirs), c.expected.value_or(fallback())) << c.value.value_or("<unset>");
    }
}

TEST_F(RuntimeDirectoryTest, CreatesAPrivateDirectoryWhateverTheUmask) {
    // The umask belongs to the whole process, so it is put back before the expectations run.
    mode_t previous = ::umask(0);
    auto path = runtimeDirectory(dirs);
    ::umask(previous);
    EXPECT_EQ(path, fallback());
    EXPECT_EQ(fileMode(path), 0700);
    // The second call gets EEXIST from mkdir and relies on the check alone.
    EXPECT_EQ(runtimeDirectory(dirs), path);  // an existing good directory is accepted
}

TEST_F(RuntimeDirectoryTest, RefusesLinksWrongModesAndNonDirectories) {
    std::filesystem::create_directory(dir / "good");
    ::chmod((dir / "good").c_str(), 0700);
    // A link to a perfectly good directory is still refused: the check is on the link.
    std::filesystem::create_directory_symlink(dir / "good", fallback());
    EXPECT_THROW(runtimeDirectory(dirs), RuntimeDirectoryError);
    expectRefused(fallback(), RuntimeDirectoryErrorCode::symbolicLink);
    // remove deletes the link and leaves its target in place.
    std::filesystem::remove(fallback());

    // 0755, 0750, 0701 and 0710 each grant something to group or others, 0500 lacks the owner's
    // write bit, and 01700 adds the sticky bit to otherwise correct permissions.
    for (mode_t mode : {0755, 0750, 0701, 0710, 0500, 01700}) {
        std::filesystem::create_directory(fallback());
        ::chmod(fallback().c_str(), mode);
        expectRefused(fallback(), RuntimeDirectoryErrorCode::insecureMode);
        EXPECT_THROW(runtimeDirectory(dirs), RuntimeDirectoryError) << std::oct << mode;
        EXPECT_EQ(fileMode(fallback()), static_cast<int>(mode));  // never "repaired" silently
        std::filesystem::remove(fallback());
    }
    std::ofstream(fallback()).put('x');
    expectRefused(fallback(), RuntimeDirectoryErrorCode::notDirectory);
    // lstat fails with ENOENT, which is reported as io and not as a code of its own.
    expectRefused(dir / "missing", RuntimeDirectoryErrorCode::io);
}

TEST_F(RuntimeDirectoryTest, RefusesADirectoryOwnedBySomeoneElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    std::filesystem::create_directory(fallback());
    ::chmod(fallback().c_str(), 0700);
    // The mode is already 0700, so ownership is the one thing left to refuse.
    ASSERT_EQ(::chown(fallback().c_str(), 4242, 4242), 0);
    expectRefused(fallback(), RuntimeDirectoryErrorCode::wrongOwner);
    EXPECT_THROW(runtimeDirectory(dirs), RuntimeDirectoryError);

    // An XDG_RUNTIME_DIR of another user is not used at all.
    std::filesystem::create_directory(dir / "their-run");
    ASSERT_EQ(::chown((dir / "their-run").c_str(), 4242, 4242), 0);
    dirs.xdgRuntimeDir = (dir / "their-run").string();
    // The fallback still belongs to uid 4242 at this point, but runtimeDirectoryPath does not
    // inspect it, so the path comes back without an error.
    EXPECT_EQ(runtimeDirectoryPath(dirs), fallback());
}

TEST(SocketPath, NamesSocketsInsideTheDirectoryOnly) {
    EXPECT_EQ(socketPath("/run/user/1000/velthor", "me.qlx.velthor.core"),
              "/run/user/1000/velthor/me.qlx.velthor.core.sock");
    EXPECT_EQ(socketPath("/run/user/1000/velthor", "me.qlx.velthor.core.ssh"),
              "/run/user/1000/velthor/me.qlx.velthor.core.ssh.sock");
    // The explicit length 3 keeps the embedded NUL; built from the literal alone, the string would
    // end after "a".
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("../x"),
                                    std::string("a/b"), std::string("a\0b", 3)}) {
        testing::expectError<RuntimeDirectoryError>([&] { (void)socketPath("/run/user/1000/velthor", name); },
                                                    RuntimeDirectoryErrorCode::invalidServiceName, name);
    }
    // sun_path holds 108 bytes with its terminating NUL.
    const std::string directory = "/" + std::string(97, 'd');                    // 98 bytes
    EXPECT_NO_THROW((void)socketPath(directory, std::string(3, 'n')));           // 98 + 1 + 3 + 5 = 107
    // One more character than the accepted name gives 98 + 1 + 4 + 5 = 108 bytes, which pins the
    // limit from both sides.
    testing::expectError<RuntimeDirectoryError>([&] { (void)socketPath(directory, std::string(4, 'n')); },
                                                RuntimeDirectoryErrorCode::pathTooLong);  // 108: no room for NUL
}

}  // namespace
}  // namespace velthor::platform
