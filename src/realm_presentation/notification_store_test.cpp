/*
 * Runs the notification store against a temporary directory and checks what it answers and what it
 * leaves on disk. Time is passed in as offsets from one fixed instant, so expiry is tested to the
 * second without waiting. Files the store would not write itself are planted with writeText, then
 * a later save shows which of them the sweep removes.
 */
#include "realm_presentation/notification_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/atomic_file.hpp"
#include "platform/testing/temp_directory.hpp"
#include "schema/json_codec.hpp"

namespace velthor::realm_presentation {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::testing::entryNames;
using platform::testing::fileMode;
using platform::testing::TempDirectory;

constexpr std::int64_t kStoreNow = 1'700'000'000;

// A 32-byte id; ids made from different first bytes get different file names.
Bytes requestID(std::uint8_t first) {
    Bytes id(32, 0x01);
    id[0] = first;
    return id;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the store looks at it.
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class NotificationStoreTest : public ::testing::Test {
protected:
    TempDirectory temp;
    // Must stay declared after temp, whose path it is built from. The directory does not exist
    // until a test or a save creates it.
    RealmNotificationStore store{temp / "Velthor" / "NotificationRequests"};
};

TEST_F(NotificationStoreTest, SaveAndLoadUntilExpiry) {
    EXPECT_EQ(store.load(requestID(1), kStoreNow), std::nullopt) << "never saved";
    EXPECT_FALSE(std::filesystem::exists(store.directory())) << "load creates nothing";

    const Bytes packet(100, 0x42);
    store.save(packet, requestID(1), kStoreNow + 60, kStoreNow);
    // Expiry is exclusive: at 59 seconds the packet is still answered, at 60 it is not.
    EXPECT_EQ(store.load(requestID(1), kStoreNow + 59), packet);
    EXPECT_EQ(store.load(requestID(1), kStoreNow + 60), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(store.fileFor(requestID(1)))) << "an expired file stays until a save";

    // Both saves hit the same file name, so the later packet replaces the earlier one and a single
    // entry remains.
    store.save(Bytes{1}, requestID(1), kStoreNow + 90, kStoreNow);
    store.save(Bytes{2}, requestID(1), kStoreNow + 120, kStoreNow);
    EXPECT_EQ(store.load(requestID(1), kStoreNow), Bytes{2});
    EXPECT_EQ(entryNames(store.directory()).size(), 1u);
}

TEST_F(NotificationStoreTest, FileFormNameAndPermissions) {
    Bytes id(32, 0x00);
    id[0] = 0x0A;
    id[1] = 0xFF;
    store.save(Bytes{1, 2, 3}, id, kStoreNow + 5, kStoreNow);
    const auto path = store.fileFor(id);
    // Two set bytes give "0aff" and the other 30 zero bytes give 60 zeros.
    EXPECT_EQ(path.filename().string(), "0aff" + std::string(60, '0') + ".json");
    // The text is compared byte for byte: 1700000000 + 5 as a number, and the bytes 1, 2, 3 as
    // base64 "AQID".
    EXPECT_EQ(readText(path), R"({"expiresAt":1700000005,"packet":"AQID"})");
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_EQ(fileMode(store.directory()), 0700);
    // The parent was missing too, so save created it with the same private mode.
    EXPECT_EQ(fileMode(store.directory().parent_path()), 0700);
}

TEST_F(NotificationStoreTest, AlreadyExpiredPacketIsWrittenButNotLoaded) {
    // Expiry equal to `now` already counts as expired, yet save writes the file because its sweep
    // runs before the write.
    store.save(Bytes{5}, requestID(2), kStoreNow, kStoreNow);
    EXPECT_TRUE(std::filesystem::exists(store.fileFor(requestID(2))));
    EXPECT_EQ(store.load(requestID(2), kStoreNow), std::nullopt);
}

TEST_F(NotificationStoreTest, SavePrunesExpiredAndInvalidJSONFilesOnly) {
    store.save(Bytes{1}, requestID(1), kStoreNow + 10, kStoreNow);
    store.save(Bytes{2}, requestID(2), kStoreNow + 100, kStoreNow);
    const auto dir = store.directory();
    // One file for each outcome of the sweep: undecodable text, a record without expiresAt, two
    // names whose extension is not ".json", and a hidden file that expired long ago.
    writeText(dir / "garbage.json", "{not json");
    writeText(dir / "wrong-shape.json", R"({"packet":"AQ=="})");
    writeText(dir / "notes.txt", "keep me");
    writeText(dir / "0102.json.bak", "{}");
    writeText(dir / ".hidden.json", R"({"packet":"AQ==","expiresAt":1})");
    // A directory with a matching name cannot be read as a file. That is a read failure and not a
    // bad record, so it stays.
    std::filesystem::create_directory(dir / "unreadable.json");

    // At kStoreNow + 10 the first request is exactly at its expiry and goes, while the second has
    // 90 seconds left.
    store.save(Bytes{3}, requestID(3), kStoreNow + 100, kStoreNow + 10);

    EXPECT_EQ(entryNames(dir), (std::set<std::string>{store.fileFor(requestID(2)).filename().string(),
                                                      store.fileFor(requestID(3)).filename().string(), "notes.txt",
                                                      "0102.json.bak", "unreadable.json"}));
}

TEST_F(NotificationStoreTest, UndecodableFileFailsLoadAndIsPrunedLater) {
    std::filesystem::create_directories(store.directory());
    writeText(store.fileFor(requestID(4)), R"({"packet":"AQ=="})");
    EXPECT_THROW(store.load(requestID(4), kStoreNow), schema::JsonDecodingError);
    // The expiry lies in the future, so only the bad base64 can make this load fail and the later
    // save delete the file.
    writeText(store.fileFor(requestID(5)), R"({"packet":"not base64!","expiresAt":1800000000})");
    EXPECT_THROW(store.load(requestID(5), kStoreNow), schema::JsonDecodingError);
    writeText(store.fileFor(requestID(6)), R"({"packet":"AQ==","expiresAt":1800000000,"extra":true})");
    EXPECT_EQ(store.load(requestID(6), kStoreNow), Bytes{1}) << "other keys are ignored";

    // Files 4 and 5 are swept because they do not decode; file 6 decodes and has not expired, so
    // it stays.
    store.save(Bytes{9}, requestID(7), kStoreNow + 1, kStoreNow);
    EXPECT_FALSE(std::filesystem::exists(store.fileFor(requestID(4))));
    EXPECT_FALSE(std::filesystem::exists(store.fileFor(requestID(5))));
    EXPECT_TRUE(std::filesystem::exists(store.fileFor(requestID(6))));
}

TEST_F(NotificationStoreTest, FileSystemFailuresPassThrough) {
    std::filesystem::create_directories(store.directory().parent_path());
    // A plain file at the directory's path makes save fail.
    writeText(store.directory(), "a file where the directory belongs");
    EXPECT_THROW(store.save(Bytes{1}, requestID(1), kStoreNow + 1, kStoreNow), platform::FileError);

    RealmNotificationStore unreadable(temp / "other");
    // Here the request's own path is a directory: the entry exists but cannot be read, which must
    // throw and not look like a packet that was never saved.
    std::filesystem::create_directories(unreadable.fileFor(requestID(1)));
    EXPECT_THROW(unreadable.load(requestID(1), kStoreNow), platform::FileError);
}

TEST_F(NotificationStoreTest, LiveStoreIsUnderApplicationSupport) {
    platform::UserDirectories directories;
    directories.home = temp.path().string();
    // With both set, the XDG data directory wins over the home directory.
    directories.xdgDataHome = (temp / "data").string();
    EXPECT_EQ(RealmNotificationStore::live(directories).directory(), temp / "data" / "Velthor" / "NotificationRequests");
}

}  // namespace
}  // namespace velthor::realm_presentation
