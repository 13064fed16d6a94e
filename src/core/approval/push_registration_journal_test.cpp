/*
 * Exercises the journal folder against real files in temporary directories. The tests cover the
 * round trip with its permissions, the separation of keys, the failures of strict loading and the
 * location of the core's folder.
 */
#include "core/approval/push_registration_journal.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/atomic_file.hpp"
#include "platform/testing/temp_directory.hpp"
#include "schema/json_fwd.hpp"

namespace velthor::core::approval {
namespace {

const JournalKey kKey{"realm", "https://broker.velthor.test", Bytes(33, 0x02)};

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(PushJournalFolderTest, SavesAtomicallyUnderTheKeysFileNameAndLoadsItBack) {
    platform::testing::TempDirectory temp;
    const PushJournalFolder journals(temp / "Velthor" / "push-registration");
    // Neither folder level exists yet, so a missing directory must also read as no journal rather
    // than throw.
    EXPECT_EQ(journals.load(kKey), std::nullopt);

    const Journal journal{"production", 500, true};
    journals.save(kKey, journal);
    const auto file = journals.folder() / journalFileName(kKey);
    EXPECT_EQ(journals.fileFor(kKey), file);
    EXPECT_EQ(journals.load(kKey), journal);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(journals.folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    JournalKey other = kKey;
    // The two keys differ only in the last byte of the device key, which must be enough to give
    // them separate files.
    other.devicePublicKey.back() = 0x03;
    EXPECT_EQ(journals.load(other), std::nullopt);
    journals.save(other, Journal{"sandbox", 1, false});
    EXPECT_EQ(journals.load(kKey), journal);
}

TEST(PushJournalFolderTest, ADamagedOrOutOfRangeFileFailsInsteadOfReadingAsAbsent) {
    platform::testing::TempDirectory temp;
    const PushJournalFolder journals(temp.path());
    writeText(journals.fileFor(kKey), "{not json");
    EXPECT_THROW(journals.load(kKey), schema::JsonDecodingError);
    // This is well-formed JSON with an issue time of 2 to the 53rd, so the refusal comes from the
    // range check and not from the syntax.
    writeText(journals.fileFor(kKey), R"({"environment":"production","issuedAt":9007199254740992,"pendingUnregister":false})");
    EXPECT_THROW(journals.load(kKey), schema::JsonDecodingError);
    // At 4097 bytes the file is one over the limit, and FileError shows that the size is refused
    // before any decoding.
    writeText(journals.fileFor(kKey), std::string(PushJournalFolder::maximumJournalBytes + 1, ' '));
    EXPECT_THROW(journals.load(kKey), platform::FileError);
}

TEST(PushJournalFolderTest, TheCoresFolderIsPushRegistrationInApplicationSupport) {
    platform::UserDirectories directories;
    // Both directories are set, and the expected path shows that xdgDataHome wins over home.
    directories.home = "/home/someone";
    directories.xdgDataHome = "/data/someone";
    EXPECT_EQ(PushJournalFolder::inApplicationSupport(directories).folder(),
              std::filesystem::path("/data/someone/Velthor/push-registration"));
}

}  // namespace
}  // namespace velthor::core::approval
