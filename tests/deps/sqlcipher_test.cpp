// The SQLCipher build the stores rely on: keyed databases with raw 32-byte
// keys, no plaintext on disk, STRICT tables and upsert.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Owns one connection, closed when the scope ends. A failed open only records a test failure,
// because ASSERT macros cannot be used in a constructor, so the test body still runs on.
struct Db {
    sqlite3* handle = nullptr;
    explicit Db(const fs::path& path) {
        if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "open failed";
        }
    }
    ~Db() { sqlite3_close_v2(handle); }
    // Must come before the first statement that reads the database. SQLITE_OK here does not prove
    // the key right, since no page has been decrypted yet.
    int key(const std::array<unsigned char, 32>& k) { return sqlite3_key(handle, k.data(), static_cast<int>(k.size())); }
    int exec(const std::string& sql) { return sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr); }
    // Gives the first column of the first row. A failed prepare, a missing row and NULL all come
    // back as an empty string, so compare the result with a non-empty value.
    std::string text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            // Copied before the finalize below, which invalidates the column's pointer.
            if (auto* t = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(t);
        }
        sqlite3_finalize(stmt);
        return out;
    }
};

class SqlCipherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests running in parallel out of each other's
        // directory; the removal below clears what an earlier process with the same id left.
        dir = fs::temp_directory_path() / ("velthor-sqlcipher-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "store.db";
        key.fill(0x42);
        other.fill(0x43);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir, path;
    std::array<unsigned char, 32> key{}, other{};
};

TEST_F(SqlCipherTest, AnswersCipherVersion) {
    // Quiet SQLCipher: the wrong-key case below would otherwise log to stderr.
    Db quiet(":memory:");
    ASSERT_EQ(quiet.exec("PRAGMA cipher_log_level = NONE;"), SQLITE_OK);
    Db db(path);
    ASSERT_EQ(db.key(key), SQLITE_OK);
    EXPECT_EQ(db.text("PRAGMA cipher_version;"), "4.14.0 community");
}

TEST_F(SqlCipherTest, RawKeyReopensAndWrongKeyFails) {
    const std::string marker = "velthor-plaintext-marker-0123456789";
    {
        // Each block closes its connection before the next one opens, so the later blocks have to
        // decrypt what is in the file.
        Db db(path);
        ASSERT_EQ(db.key(key), SQLITE_OK);
        ASSERT_EQ(db.exec("CREATE TABLE t (v TEXT NOT NULL) STRICT;"), SQLITE_OK);
        ASSERT_EQ(db.exec("INSERT INTO t VALUES ('" + marker + "');"), SQLITE_OK);
    }
    {
        Db db(path);
        ASSERT_EQ(db.key(key), SQLITE_OK);
        EXPECT_EQ(db.text("SELECT v FROM t;"), marker);
    }
    {
        Db db(path);
        ASSERT_EQ(db.exec("PRAGMA cipher_log_level = NONE;"), SQLITE_OK);
        ASSERT_EQ(db.key(other), SQLITE_OK);
        // The wrong key shows only now, at the first page read: it decrypts to nothing SQLite
        // recognises as a database.
        EXPECT_EQ(db.exec("SELECT count(*) FROM sqlite_master;"), SQLITE_NOTADB);
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(marker), std::string::npos);
    // An unencrypted database file would begin with this header text.
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
}

TEST_F(SqlCipherTest, StrictTablesAndUpsert) {
    Db db(path);
    ASSERT_EQ(db.key(key), SQLITE_OK);
    ASSERT_EQ(db.exec("CREATE TABLE kv (k TEXT PRIMARY KEY, n INTEGER NOT NULL) STRICT;"), SQLITE_OK);
    // STRICT refuses a text that is not an integer.
    EXPECT_NE(db.exec("INSERT INTO kv VALUES ('a', 'not a number');"), SQLITE_OK);
    ASSERT_EQ(db.exec("INSERT INTO kv VALUES ('a', 1) ON CONFLICT(k) DO UPDATE SET n = n + excluded.n;"), SQLITE_OK);
    // The refused row left nothing behind, so the first upsert inserted 1. This one conflicts on k
    // and adds to it: 1 + 5 = 6.
    ASSERT_EQ(db.exec("INSERT INTO kv VALUES ('a', 5) ON CONFLICT(k) DO UPDATE SET n = n + excluded.n;"), SQLITE_OK);
    EXPECT_EQ(db.text("SELECT n FROM kv WHERE k = 'a';"), "6");
}

}  // namespace
