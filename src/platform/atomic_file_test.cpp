/*
 * Exercises the file helpers against a real temporary directory: exact modes under different
 * umasks, replacement while another thread reads, cleanup after failures, temporary names, size
 * caps and error codes. Most tests write with writeFileAtomically, read back through readFile, and
 * list the directory to prove that no temporary file remains. The beforeRename hook serves both to
 * inject a failure and to look at the directory in the middle of a write.
 */
#include "platform/atomic_file.hpp"

#include "platform/testing/expect_error.hpp"
#include "platform/testing/temp_directory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace velthor::platform {
namespace {

using testing::TempDirectory;
using testing::entryNames;
using testing::expectError;
using testing::fileMode;

std::string asText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A missing file yields a marker text, so a failed comparison shows it plainly; other read errors
// still throw.
std::string readText(const std::filesystem::path& path) {
    auto bytes = readFile(path, 16U << 20);
    return bytes ? asText(*bytes) : std::string("<missing>");
}

// Restores the process umask at the end of a test.
class UmaskScope {
public:
    // umask(2) sets the new mask and returns the old one in a single call. The mask belongs to the
    // whole process, hence the restore in the destructor.
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t previous_;
};

TEST(AtomicFile, NewFilesAndDirectoriesGetExactlyTheAskedModeWhateverTheUmask) {
    TempDirectory dir;
    UmaskScope mask(0077);
    writeFileAtomically(dir / "default", std::string_view("x"));
    // Under umask 0077, open alone would reduce 0644 to 0600, so this file shows that the mode is
    // set again after creation.
    writeFileAtomically(dir / "shared", std::string_view("x"), {.mode = 0644, .beforeRename = {}});
    EXPECT_EQ(fileMode(dir / "default"), 0600);
    EXPECT_EQ(fileMode(dir / "shared"), 0644);

    ::umask(0);
    // With the umask now 0, nothing is masked away, so the 0700 must come from the requested mode.
    // The scope object still restores the original mask.
    createDirectories(dir / "a" / "b" / "c");
    EXPECT_EQ(fileMode(dir / "a"), 0700);
    EXPECT_EQ(fileMode(dir / "a" / "b" / "c"), 0700);
    EXPECT_EQ(fileMode(dir.path()), 0700);  // existing directories are left alone (mkdtemp made it 0700)
}

TEST(AtomicFile, ReaderNeverSeesAHalfWrittenFileWhileItIsReplaced) {
    TempDirectory dir;
    const auto target = dir / "state.json";
    // Different lengths and fillings: any torn or truncated read shows as neither value.
    const std::string first(512 * 1024, 'A');
    const std::string second(384 * 1024, 'B');
    writeFileAtomically(target, first);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            // The 1 MiB cap exceeds both contents, so a size error cannot end the reader. A
            // missing file counts as bad too, since the target must exist throughout.
            auto bytes = readFile(target, 1U << 20);
            if (!bytes || (asText(*bytes) != first && asText(*bytes) != second)) ++bad;
            ++reads;
        }
    });
    // Even rounds write the second text and odd rounds the first; the last round is 39, so the
    // first text must remain at the end.
    for (int i = 0; i < 40; ++i) writeFileAtomically(target, i % 2 == 0 ? second : first);
    done = true;
    reader.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(readText(target), first);
    EXPECT_EQ(entryNames(dir.path()), std::set<std::string>{"state.json"});  // no temp files left
}

TEST(AtomicFile, FailureBeforeRenameKeepsOldContentAndRemovesTheTempFile) {
    TempDirectory dir;
    const auto target = dir / "item";
    writeFileAtomically(target, std::string_view("old"));

    struct Injected {};
    // Injected is unrelated to FileError, so this also shows that an exception from the hook
    // reaches the caller unchanged.
    EXPECT_THROW(writeFileAtomically(target, std::string_view("new"),
                                     {.mode = 0600, .beforeRename = [] { throw Injected{}; }}),
                 Injected);
    EXPECT_EQ(readText(target), "old");
    EXPECT_EQ(entryNames(dir.path()), std::set<std::string>{"item"});

    // A rename the kernel refuses (target is a non-empty directory) is a typed error.
    std::filesystem::create_directories(dir / "busy" / "inside");
    auto error = expectError<FileError>([&] { writeFileAtomically(dir / "busy", std::string_view("x")); },
                                        FileErrorCode::io);
    EXPECT_TRUE(error && error->systemError() != 0);
    // The temporary file had been fully written when the rename failed, so its absence here proves
    // the cleanup.
    EXPECT_EQ(entryNames(dir.path()), (std::set<std::string>{"busy", "item"}));
}

TEST(AtomicFile, TempFilesNeverLookLikeDataFiles) {
    TempDirectory dir;
    std::string seen;
    writeFileAtomically(dir / "record.json", std::string_view("{}"),
                        {.mode = 0600, .beforeRename = [&] {
                             // The target does not exist yet at this point, so the temporary file
                             // should be the only entry. Names are joined without a separator, and
                             // a second entry would break the length check below.
                             for (const auto& name : entryNames(dir.path())) seen += name;
                         }});
    ASSERT_EQ(seen.rfind(kAtomicTempPrefix, 0), 0U) << seen;
    // The prefix has 13 characters, so the whole name has 29.
    EXPECT_EQ(seen.size(), kAtomicTempPrefix.size() + 16);
    EXPECT_EQ(seen.find(".json"), std::string::npos);
}

TEST(AtomicFile, ReadFileDistinguishesMissingTooLargeAndUnreadable) {
    TempDirectory dir;
    EXPECT_FALSE(readFile(dir / "missing", 10).has_value());
    EXPECT_FALSE(readSecretFile(dir / "missing", 10).has_value());

    writeFileAtomically(dir / "ten", std::string_view("0123456789"));
    EXPECT_EQ(asText(*readFile(dir / "ten", 10)), "0123456789");  // exactly at the cap
    EXPECT_EQ(readSecretFile(dir / "ten", 10)->view(), "0123456789");
    writeFileAtomically(dir / "empty", std::string_view(""));
    EXPECT_TRUE(readFile(dir / "empty", 10)->empty());

    // The unary plus turns each lambda into a plain function pointer, giving the list one element
    // type. A cap of 9 is one byte short of the file.
    for (auto reader : {+[](const std::filesystem::path& p) { (void)readFile(p, 9); },
                        +[](const std::filesystem::path& p) { (void)readSecretFile(p, 9); }}) {
        expectError<FileError>([&] { reader(dir / "ten"); }, FileErrorCode::tooLarge);
    }
    // A directory can be opened read-only, so the refusal comes from the file type check, which
    // reports EISDIR.
    auto error = expectError<FileError>([&] { (void)readFile(dir.path(), 100); }, FileErrorCode::io);
    EXPECT_TRUE(error && error->systemError() == EISDIR);
}

TEST(AtomicFile, RemoveReportsWhetherTheFileExisted) {
    TempDirectory dir;
    writeFileAtomically(dir / "f", std::string_view("x"));
    EXPECT_TRUE(removeFile(dir / "f"));
    EXPECT_FALSE(removeFile(dir / "f"));
    // A missing parent also gives ENOENT, so the answer is false and no directory sync is
    // attempted.
    EXPECT_FALSE(removeFile(dir / "no-such-dir" / "f"));
}

TEST(AtomicFile, CreateDirectoriesRefusesAFileInThePath) {
    TempDirectory dir;
    writeFileAtomically(dir / "file", std::string_view("x"));
    // mkdir on "file" fails with EEXIST and stat shows a regular file, so the walk stops with
    // ENOTDIR before it tries "sub".
    auto error = expectError<FileError>([&] { createDirectories(dir / "file" / "sub"); }, FileErrorCode::io);
    EXPECT_TRUE(error && error->systemError() == ENOTDIR);
}

}  // namespace
}  // namespace velthor::platform
