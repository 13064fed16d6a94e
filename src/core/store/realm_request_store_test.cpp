// The encrypted request store: the approval core's storage conformance suite,
// and what only a database file shows (files, keys, legacy import, crashes).

#include "core/store/realm_request_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "core/approval/testing/request_storage_conformance.hpp"
#include "core/vault/errors.hpp"
#include "identity/base58.hpp"
#include "core/store/store_keys.hpp"
#include "core/store/test_support.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/secret_store.hpp"
#include "base/base64.hpp"
#include "schema/failures.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::store {
namespace {

namespace fs = std::filesystem;
using schema::RealmStoredRequest;
using namespace testing;


// Serves as the default expiry of record(), and the tests place their "now" around it: T - 10 is
// still live, T itself already counts as expired, and T + 86'400 is where the sweep removes the
// row. The legacy import test writes the same moment into its JSON as 1700000300, so changing T
// means changing that text too.
constexpr Seconds T = 1'700'000'300;

// Builds distinct ids by writing n, low byte first, over the first four bytes of a constant
// filler. For example, id(258) starts with 02 01 00 00 and goes on with 0x11. requestIDBytes must
// therefore be at least 4.
database::Bytes id(std::uint32_t n) {
    database::Bytes out(core::approval::requestIDBytes, 0x11);
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    return out;
}

// Token and digest both repeat `fill`, so a test can rebuild the digest that savePreparedDecision
// and finalizeRequest compare, and can tell by the token which record came back. Since fill is one
// byte, numbers that differ by 256 give equal records; only their ids differ.
RealmStoredRequest record(std::uint8_t fill, Seconds expiresAt = T) {
    RealmStoredRequest out;
    out.token = database::Bytes(40, fill);
    out.digest = database::Bytes(core::approval::digestBytes, fill);
    out.expiresAt = expiresAt;
    out.publicationDigest = database::Bytes(core::approval::digestBytes, 0x50);
    return out;
}

// The stream closes when the function returns, so the content has left its buffer before a test
// opens a store on the directory.
void writeText(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// ---- the conformance suite ----

core::approval::testing::RequestStorageFactory sqlCipherFactory() {
    // The suite knows only the storage interface. What it cannot do through that interface
    // (corrupting a payload, looking for a row, counting cancellation lists) goes through these
    // callbacks, and each call of the first one opens a store in a directory obtained for it.
    return core::approval::testing::RequestStorageFactory{
        "SQLCipher",
        [](asio::any_io_executor) { return RealmRequestStore::open(freshDirectory("conformance"), key(0x42)); },
        [](core::approval::RealmRequestIntakeStorage& store, const database::Bytes& requestID) {
            // The cast is to a reference, so a storage that another factory made would throw
            // std::bad_cast here instead of yielding a null pointer.
            dynamic_cast<RealmRequestStore&>(store).corruptRequest(requestID);
        },
        [](core::approval::RealmRequestIntakeStorage& store, const database::Bytes& requestID) {
            return dynamic_cast<RealmRequestStore&>(store).holdsRecord(requestID);
        },
        [](core::approval::RealmRequestIntakeStorage& store) {
            return dynamic_cast<RealmRequestStore&>(store).cancellationListCount();
        },
    };
}

}  // namespace
}  // namespace velthor::core::store

namespace velthor::core::approval::testing {
// The macro names the suite without qualification, hence the switch into its namespace. The last
// argument turns the factory's name into the test name suffix, so that name may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(SQLCipher, RequestStorageConformance,
                         ::testing::Values(velthor::core::store::sqlCipherFactory()),
                         [](const auto& info) { return info.param.name; });
}  // namespace velthor::core::approval::testing

namespace velthor::core::store {
namespace {

// ---- files and keys ----

TEST(RealmRequestStoreFiles, DirectoriesArePrivateAndTheSchemaIsExact) {
    const fs::path root = freshDirectory("files");
    // Three levels below the root are missing at this point, so the mode checks also cover the
    // parents that open creates on the way, not just the last directory.
    const fs::path directory = root / "realms" / "R" / "requests";
    auto store = RealmRequestStore::open(directory, key(1));
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root / "realms" / "R"), 0700u);
    EXPECT_EQ(modeOf(directory), 0700u);
    ASSERT_TRUE(run(store->admitRequest(record(1), id(1), T - 10)));
    // The modes are read while the store is open and after a write, because SQLite normally
    // removes the -wal and -shm files when the last connection closes.
    for (const char* name : {"requests.sqlite", "requests.sqlite-wal", "requests.sqlite-shm"}) {
        EXPECT_EQ(modeOf(directory / name), 0600u) << name;
    }

    // Maps each schema object to its SQL. The filter leaves out SQLite's own objects, among them
    // the automatic indexes behind the two BLOB primary keys; without it the count of three below
    // would not hold.
    const auto schemaOf = [&](database::Connection& connection) {
        std::map<std::string, std::string> out;
        database::Statement rows = connection.prepare("SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
        while (rows.step()) {
            out[rows.requiredText(0)] = rows.isNull(1) ? "" : rows.requiredText(1);
        }
        return out;
    };
    const auto schema = store->database()->read(schemaOf);
    EXPECT_EQ(schema.at("requestRows"),
              "CREATE TABLE requestRows (id BLOB PRIMARY KEY NOT NULL, expiresAt INTEGER NOT NULL, payload BLOB NOT "
              "NULL) STRICT");
    EXPECT_EQ(schema.at("cancellationRows"),
              "CREATE TABLE cancellationRows (id BLOB PRIMARY KEY NOT NULL, payload TEXT NOT NULL) STRICT");
    EXPECT_EQ(schema.size(), 3u) << "two tables and the migration record, no index";

    // A second open finds the migration recorded and the rows kept.
    store.reset();
    store = RealmRequestStore::open(directory, key(1));
    EXPECT_TRUE(run(store->storedRequest(id(1))));
    // The identifier is spelled out below rather than taken from requestStoreMigration, so an
    // accidental change of that constant fails here. Exactly one entry shows that the second open
    // did not record the migration again.
    const auto migrations = store->database()->read([](database::Connection& connection) {
        std::vector<std::string> out;
        database::Statement rows = connection.prepare("SELECT identifier FROM velthorMigrations");
        while (rows.step()) {
            out.push_back(rows.requiredText(0));
        }
        return out;
    });
    EXPECT_EQ(migrations, std::vector<std::string>{"Encrypted request recovery"});
}

TEST(RealmRequestStoreFiles, AWrongKeyFailsAndLeavesTheFileByteIdentical) {
    const fs::path directory = freshDirectory("wrong-key");
    {
        // The scope closes the store before the bytes are taken, so no open connection can still
        // change the file between the two comparisons.
        auto store = RealmRequestStore::open(directory, key(1));
        ASSERT_TRUE(run(store->admitRequest(record(1), id(1), T - 10)));
    }
    const std::string before = fileBytes(directory / "requests.sqlite");
    // Two empty texts would compare equal later and prove nothing, so the test stops here if there
    // was no content to begin with.
    ASSERT_FALSE(before.empty());
    try {
        RealmRequestStore::open(directory, key(2));
        FAIL() << "opened with another key";
    } catch (const database::DatabaseError& error) {
        EXPECT_EQ(error.code(), database::DatabaseErrorCode::notADatabase);
        // The message may end up in logs, so it must not carry the text of the statement that
        // failed or the names of the schema.
        EXPECT_EQ(std::string(error.what()).find("requestRows"), std::string::npos);
    }
    EXPECT_EQ(fileBytes(directory / "requests.sqlite"), before);
    auto store = RealmRequestStore::open(directory, key(1));
    EXPECT_TRUE(run(store->storedRequest(id(1))));
}

// Runs `body` where file modes hold: directly for an ordinary user; for root,
// which ignores them, in a forked child that first becomes the unprivileged
// user 65534 (`owned` is handed to that user first). Answers body's answer, or
// -1 when the child could not run it.
int withFileModesInForce(const fs::path& owned, int (*body)()) {
    // The effective user counts here, because that is the one the kernel checks file modes against
    // when the store opens its files.
    if (::geteuid() != 0) {
        return body();
    }
    constexpr uid_t unprivileged = 65534;
    // The folders are private to root, so the unprivileged child could not even reach the store
    // through them. The walk opens each level up to and including the temporary root and then
    // stops; the root_path condition ends it if that folder is never met.
    for (fs::path up = owned; !up.empty() && up != up.root_path(); up = up.parent_path()) {
        ::chmod(up.c_str(), 0755);  // only this program's own folders lie under the temporary root
        if (up == temporaryRoot()) {
            break;
        }
    }
    // With the files and folders belonging to the child's user, the directory itself stays
    // writable for it, and only the read-only modes of the database files can refuse the open. The
    // iterator does not yield `owned` itself, which is why it gets its own chown after the loop.
    for (const auto& entry : fs::recursive_directory_iterator(owned)) {
        EXPECT_EQ(::chown(entry.path().c_str(), unprivileged, unprivileged), 0);
    }
    EXPECT_EQ(::chown(owned.c_str(), unprivileged, unprivileged), 0);
    // Giving up root cannot be undone, so it happens in a child and the remaining tests keep their
    // user. The child leaves through _exit, which skips exit handlers and does not flush the
    // output buffers it copied from the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first: once the user is no longer root, the process may not
        // change its group any more.
        if (::setgid(unprivileged) != 0 || ::setuid(unprivileged) != 0) {
            ::_exit(255);
        }
        ::_exit(body());
    }
    int status = 0;
    // A failed fork or wait, a child ended by a signal, and the child's own 255 all become -1.
    // Body's answers must therefore stay within 0 to 254, as an exit status carries only eight
    // bits.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Held at file level because withFileModesInForce takes a plain function pointer, which cannot
// capture anything. It must be set before the fork, since the child works on the copy it inherits.
fs::path readOnlyStoreDirectory;

// 0: the open failed with database::DatabaseError readOnly; 1: it opened; 2: another failure.
int openReadOnlyStore() {
    // Every outcome becomes a number, because in the forked child that is all that reaches the
    // parent. An exception leaving this function there would unwind into the child's copy of the
    // test runner.
    try {
        RealmRequestStore::open(readOnlyStoreDirectory, key(1));
        return 1;
    } catch (const database::DatabaseError& error) {
        return error.code() == database::DatabaseErrorCode::readOnly ? 0 : 2;
    } catch (...) {  // any other failure is the test's answer 2
        return 2;
    }
}

// A store file that cannot be written (its mode, as a user's chmod leaves it)
// is refused at the open with the database's readOnly error, not opened for
// reading only to fail every write later; the file keeps what it held.
TEST(RealmRequestStoreFiles, AFileThatCannotBeWrittenFailsTheOpen) {
    const fs::path root = freshDirectory("read-only");
    readOnlyStoreDirectory = root / "requests";
    {
        // The store must be closed before the modes change: a descriptor that is already open
        // keeps its write access whatever chmod does afterwards.
        auto store = RealmRequestStore::open(readOnlyStoreDirectory, key(1));
        ASSERT_TRUE(run(store->admitRequest(record(1), id(1), T - 10)));
    }
    for (const char* name : {"requests.sqlite", "requests.sqlite-wal", "requests.sqlite-shm"}) {
        // A clean close usually removes the -wal and -shm files, so their absence is normal and
        // only the files that exist get the new mode.
        if (fs::exists(readOnlyStoreDirectory / name)) {
            ASSERT_EQ(::chmod((readOnlyStoreDirectory / name).c_str(), 0444), 0) << name;
        }
    }
    // Zero stands only for the readOnly error. A store that opened gives 1, another failure 2 and
    // a child that could not run -1, so none of these can pass for the expected refusal.
    EXPECT_EQ(withFileModesInForce(root, openReadOnlyStore), 0);

    // The modes must be writable again for the reopen below, which then shows that the refused
    // open did not cost the stored row.
    for (const char* name : {"requests.sqlite", "requests.sqlite-wal", "requests.sqlite-shm"}) {
        if (fs::exists(readOnlyStoreDirectory / name)) {
            ASSERT_EQ(::chmod((readOnlyStoreDirectory / name).c_str(), 0600), 0) << name;
        }
    }
    auto store = RealmRequestStore::open(readOnlyStoreDirectory, key(1));
    EXPECT_TRUE(run(store->storedRequest(id(1))));
}

TEST(RealmRequestStoreFiles, AnExplicitKeyMustBe32Bytes) {
    // 31 and 33 are the neighbours of the one accepted length, and 0 is the empty key, which must
    // not be taken for a request to open without encryption.
    for (const std::size_t size : {31u, 33u, 0u}) {
        const fs::path directory = freshDirectory("key-length");
        try {
            RealmRequestStore::open(directory, base::SecretBytes(size));
            FAIL() << size;
        } catch (const schema::RealmRequestError& error) {
            // Only RealmRequestError is caught. A DatabaseError would mean that the key had
            // already reached the engine, and it would leave the test body and fail the test.
            EXPECT_EQ(error.kind(), schema::RealmRequestError::Case::unavailable);
        }
        EXPECT_TRUE(fs::is_directory(directory)) << "the directory comes first";
        EXPECT_FALSE(fs::exists(directory / "requests.sqlite")) << "the file is never touched";
    }
}

TEST(RealmRequestStoreFiles, TheKeyIsDerivedFromTheStorageKey) {
    // The test writes nothing into this keychain, so the storage key it reads back further down
    // was put there by the first open.
    platform::InMemorySecretStore keychain;
    const fs::path directory = freshDirectory("derived");
    {
        auto store = RealmRequestStore::open(directory, keychain);
        ASSERT_TRUE(run(store->admitRequest(record(1), id(1), T - 10)));
    }
    const auto storage = keychain.read(storageKeyService, storageKeyAccount);
    ASSERT_TRUE(storage);
    // Opening by the explicit key succeeds only if the keychain overload derived the same 32
    // bytes, since another key fails with notADatabase, as the wrong-key test shows.
    auto store = RealmRequestStore::open(directory, requestStoreKey(*storage));
    EXPECT_TRUE(run(store->storedRequest(id(1))));
}

TEST(RealmRequestStoreFiles, AStorageKeyThatCannotBeHadIsLocked) {
    // A storage key of the wrong length is refused, not replaced by a new one, which would make
    // existing files unreadable. The error type also differs from the one for an explicit key of
    // the wrong length.
    for (const std::size_t size : {31u, 33u}) {
        platform::InMemorySecretStore keychain;
        keychain.write(storageKeyService, storageKeyAccount, base::SecretBytes(size));
        try {
            RealmRequestStore::open(freshDirectory("locked"), keychain);
            ADD_FAILURE() << "opened with a storage key of " << size << " bytes";
        } catch (const protocol::OnePasswordError& error) {
            EXPECT_EQ(error.code(), protocol::OnePasswordErrorCode::locked) << size;
        }
    }
}

TEST(RealmRequestStoreFiles, NoTokenTextReachesTheDisk) {
    const fs::path directory = freshDirectory("plaintext");
    const std::string marker = "velthor-token-marker-0123456789abcdef-velthor";
    auto request = record(1);
    request.token.assign(marker.begin(), marker.end());
    // Byte fields are stored as base64 inside the JSON payload, so plaintext on disk would show
    // this form and not the marker itself. Both are searched for.
    const std::string base64 = base::encodeBase64(request.token);
    // Reads every file in the directory, so while the store is open the write-ahead log is
    // searched as well as the database; fresh writes reach the log first.
    const auto scan = [&](std::string_view when) {
        for (const auto& entry : fs::directory_iterator(directory)) {
            const std::string bytes = fileBytes(entry.path());
            EXPECT_EQ(bytes.find(marker), std::string::npos) << entry.path() << " " << when;
            EXPECT_EQ(bytes.find(base64.substr(0, 40)), std::string::npos) << entry.path() << " " << when;
            // This text opens every unencrypted SQLite file, so finding it would mean that the
            // first page was written in the clear.
            EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos) << entry.path() << " " << when;
        }
    };
    auto store = RealmRequestStore::open(directory, key(1));
    ASSERT_TRUE(run(store->admitRequest(request, id(1), T - 10)));
    // The packet carries the same marker as the token, which brings the second table under the
    // same search.
    run(store->storeCancellation(database::Bytes(marker.begin(), marker.end()), id(1), T, T - 10));
    scan("while open");
    store.reset();
    scan("after close");
}

TEST(RealmRequestStoreFiles, TheRealmMustBeACanonicalKeyText) {
    database::Bytes realmKey(33, 0x5a);
    realmKey[0] = 0x02;
    const std::string realm = identity::base58Encode(realmKey);
    EXPECT_EQ(RealmRequestStore::directoryFor("/data/Velthor", realm), fs::path("/data/Velthor/realms") / realm / "requests");
    const std::string shortKey = identity::base58Encode(database::Bytes(32, 0x5a));
    // The wrong texts are, in order: empty, a parent reference, a path that climbs out, a second
    // path segment, a 34-byte key, a 32-byte key, and a character outside the alphabet. The fifth
    // works because a leading "1" in base58 stands for a zero byte, so the text still decodes but
    // to one byte too many.
    for (const std::string& bad : {std::string(), std::string(".."), std::string("../") + realm, realm + "/x",
                                   "1" + realm, shortKey, realm + "0"}) {
        EXPECT_THROW(RealmRequestStore::directoryFor("/data/Velthor", bad), RequestStorePathError) << bad;
    }
}

// ---- legacy import ----

TEST(RealmRequestStoreLegacy, ImportsOnceAndDeletesEveryLegacyFile) {
    const fs::path directory = freshDirectory("legacy");
    // The legacy files have to be in place before the first open, because that is when the
    // migration imports them; so the test makes sure of the directory itself.
    fs::create_directories(directory);
    const RealmStoredRequest legacy = record(7);
    const std::string json = schema::encodeJsonText(legacy);
    // The file name is the id in hex: 0a0b becomes the two bytes 0x0a, 0x0b that the lookups below
    // use.
    writeText(directory / "0a0b.json", json);
    // The packets are the base64 of the single bytes 1 and 2, and they expire at T and T + 100, so
    // both are still unexpired when read at T - 10.
    writeText(directory / "0a0b.cancellations",
              R"([{"packet":"AQ==","expiresAt":1700000300},{"packet":"Ag==","expiresAt":1700000400}])");
    // The names fail as hex ids in different ways: an odd number of digits, letters that are not
    // hex, and nothing before the suffix. For std::filesystem `.json` has no extension at all, so
    // selecting files by extension() would leave it behind. The last file has a good name but
    // content that does not decode.
    for (const char* skipped : {"abc.json", "zz.json", ".json", "0c0d.cancellations"}) {
        writeText(directory / skipped, skipped == std::string("0c0d.cancellations") ? "not json" : json);
    }
    writeText(directory / "notes.txt", "kept");

    auto store = RealmRequestStore::open(directory, key(1));
    const auto imported = run(store->storedRequest(database::Bytes{0x0a, 0x0b}));
    ASSERT_TRUE(imported);
    // Comparing the JSON texts covers every encoded field at once, not just those this test
    // happens to set.
    EXPECT_EQ(schema::encodeJsonText(*imported), json);
    EXPECT_EQ(run(store->cancellationPackets(database::Bytes{0x0a, 0x0b}, T - 10)), (std::vector<database::Bytes>{database::Bytes{1}, database::Bytes{2}}));
    EXPECT_EQ(store->cancellationListCount(), 1u);
    EXPECT_EQ(run(store->storedRequests(T - 10)).size(), 1u) << "only 0a0b was imported";
    // Files that could not be imported are deleted too, since otherwise their plaintext would stay
    // next to the encrypted database. Only names outside the two legacy suffixes, such as
    // notes.txt, survive.
    for (const char* gone : {"0a0b.json", "0a0b.cancellations", "abc.json", "zz.json", ".json", "0c0d.cancellations"}) {
        EXPECT_FALSE(fs::exists(directory / gone)) << gone;
    }
    EXPECT_TRUE(fs::exists(directory / "notes.txt"));

    // A later legacy file is deleted, not imported: the migration ran.
    store.reset();
    writeText(directory / "0e0f.json", schema::encodeJsonText(record(8)));
    store = RealmRequestStore::open(directory, key(1));
    EXPECT_FALSE(run(store->storedRequest(database::Bytes{0x0e, 0x0f})));
    EXPECT_FALSE(fs::exists(directory / "0e0f.json"));
}

// ---- operations ----

TEST(RealmRequestStoreOperations, TheSweepKeepsARequestOneDayPastItsExpiry) {
    struct Case {
        Seconds since;  // now - expiresAt
        bool kept;
    };
    // The limit itself already counts as over: at 86'400 seconds after expiry the row goes, one
    // second earlier it stays. The last case asks at the very moment of expiry, when the request
    // is no longer unexpired but its row must remain.
    const Case cases[] = {{86'399, true}, {86'400, false}, {86'401, false}, {0, true}};
    auto store = RealmRequestStore::open(freshDirectory("sweep"), key(1));
    for (const Case& c : cases) {
        ASSERT_TRUE(run(store->admitRequest(record(1), id(1), T - 10)));
        run(store->storedRequests(T + c.since));
        EXPECT_EQ(store->holdsRecord(id(1)), c.kept) << c.since;
        if (c.kept) {  // through the other sweeping read
            run(store->unexpiredRequests(T + c.since));
            EXPECT_TRUE(store->holdsRecord(id(1))) << c.since;
        }
        // The next case admits the same id again, so a row that was kept has to go first. This
        // delete bypasses the store on its own connection, and the store notices it by the
        // connection's change count.
        store->database()->write([](database::Connection& connection) { connection.execute("DELETE FROM requestRows"); });
    }
}

// The store's operations compile their statements once per connection: a
// second round over other requests compiles nothing and answers for its own
// bindings.
TEST(RealmRequestStoreOperations, StatementsAreCompiledOncePerConnection) {
    auto store = RealmRequestStore::open(freshDirectory("statements"), key(1));
    // The counter belongs to a single connection, so it is read inside a write, which runs on the
    // writer connection that the store's own writes use.
    const auto compiled = [&] {
        return store->database()->write([](database::Connection& connection) { return connection.compiledStatements(); });
    };
    // Runs one request through admission, decision, finality, cancellation and the reads, with the
    // clock moving from T - 100 to T - 60. The last check expects n stored rows in total, so the
    // rounds must run as 1, 2, 3. An ASSERT in here leaves only the lambda, not the test.
    const auto round = [&](std::uint32_t n) {
        const std::uint8_t fill = static_cast<std::uint8_t>(n);
        ASSERT_TRUE(run(store->admitRequest(record(fill), id(n), T - 100)));
        schema::RealmPreparedDecision deny;
        deny.reply = database::Bytes{fill};
        const RealmStoredRequest prepared =
            run(store->savePreparedDecision(deny, id(n), database::Bytes(core::approval::digestBytes, fill), T - 90));
        EXPECT_EQ(prepared.token, record(fill).token);
        EXPECT_TRUE(run(store->finalizeRequest(
            schema::RealmRequestFinality{schema::RealmRequestHistoryStatus::rejected, T - 80, std::nullopt,
                                         std::nullopt},
            id(n), database::Bytes(core::approval::digestBytes, fill), T - 80)));
        EXPECT_EQ(run(store->unexpiredRequest(id(n), T - 70))->token, record(fill).token);
        run(store->storeCancellation(database::Bytes{fill}, id(n), T, T - 60));
        EXPECT_EQ(run(store->cancellationPackets(id(n), T - 60)), std::vector<database::Bytes>{database::Bytes{fill}});
        EXPECT_TRUE(run(store->pendingRequestIDs(T - 60)).empty());
        EXPECT_EQ(run(store->storedRequests(T - 60)).size(), n);
    };
    round(1);
    const std::size_t afterFirst = compiled();
    round(2);
    round(3);
    EXPECT_EQ(compiled(), afterFirst);
    // Reused statements could return or overwrite the row of an earlier round if a binding stuck,
    // so each request is read back and must show its own token.
    for (std::uint32_t n = 1; n <= 3; ++n) {
        const auto stored = run(store->storedRequest(id(n)));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->token, record(static_cast<std::uint8_t>(n)).token);
        ASSERT_TRUE(stored->finality);
        EXPECT_EQ(stored->finality->status, schema::RealmRequestHistoryStatus::rejected);
    }
}

// The rows are decoded once, when the store first needs them: listings, reads
// and the store's own writes after that decode nothing and answer what the
// file holds, as a store opened afresh on the file reads it. A commit through
// another connection, and a write past the store on its own connection, are
// read from the file at the next operation.
TEST(RealmRequestStoreOperations, RowsAreDecodedOnceAndFollowEveryWriteToTheFile) {
    const fs::path directory = freshDirectory("decoding");
    auto store = RealmRequestStore::open(directory, key(1));
    for (std::uint32_t n = 1; n <= 50; ++n) {
        ASSERT_TRUE(run(store->admitRequest(record(static_cast<std::uint8_t>(n)), id(n), T - 100)));
    }
    const auto encoded = [](const std::vector<RealmStoredRequest>& listed) {
        std::vector<std::string> out;
        for (const RealmStoredRequest& stored : listed) out.push_back(schema::encodeJsonText(stored));
        return out;
    };
    // Compares against a store that starts with nothing in memory. Opening and listing there must
    // not commit a change, because a commit from another connection would make `store` load its
    // rows again and raise the decode count checked below.
    const auto asReadAfresh = [&](Seconds now) {
        auto fresh = RealmRequestStore::open(directory, key(1));
        auto listed = encoded(run(fresh->storedRequests(now)));
        EXPECT_EQ(fresh->decodedPayloads(), listed.size());  // each row once
        return listed;
    };

    // The store wrote every row itself: it has nothing to decode.
    const std::size_t decoded = store->decodedPayloads();
    EXPECT_EQ(decoded, 0u);
    const auto first = run(store->storedRequests(T - 100));
    EXPECT_EQ(encoded(first), asReadAfresh(T - 100));
    EXPECT_EQ(encoded(run(store->storedRequests(T - 100))), encoded(first));
    EXPECT_EQ(run(store->unexpiredRequest(id(7), T - 100))->token, record(7).token);
    EXPECT_EQ(run(store->pendingRequestIDs(T - 100)).size(), 50u);
    ASSERT_TRUE(run(store->finalizeRequest(
        schema::RealmRequestFinality{schema::RealmRequestHistoryStatus::resolved, T - 90, std::nullopt, std::nullopt},
        id(7), database::Bytes(core::approval::digestBytes, 7), T - 90)));
    // The finality must update its row in place. Deleting and inserting it again could assign a
    // new rowid and move the request from seventh place to the end of the listing.
    const auto afterWrite = run(store->storedRequests(T - 90));
    EXPECT_EQ(store->decodedPayloads(), decoded);
    ASSERT_TRUE(afterWrite[6].finality);  // table order: the seventh admitted
    EXPECT_EQ(afterWrite[6].finality->status, schema::RealmRequestHistoryStatus::resolved);
    EXPECT_EQ(encoded(afterWrite), asReadAfresh(T - 90));

    // Another connection's commit: a second store on the same file.
    auto other = RealmRequestStore::open(directory, key(1));
    // These commits come from another connection, so `store` can learn of them only through the
    // file's data version. One adds a row and one changes a row it already keeps, so both kinds of
    // stale answer would show.
    ASSERT_TRUE(run(other->admitRequest(record(51), id(51), T - 80)));
    ASSERT_TRUE(run(other->finalizeRequest(
        schema::RealmRequestFinality{schema::RealmRequestHistoryStatus::resolved, T - 80, std::nullopt, std::nullopt},
        id(8), database::Bytes(core::approval::digestBytes, 8), T - 80)));
    ASSERT_TRUE(run(store->unexpiredRequest(id(51), T - 80)));
    ASSERT_TRUE(run(store->storedRequest(id(8)))->finality);
    EXPECT_EQ(run(store->storedRequests(T - 80)).size(), 51u);

    // Past the store on its own connection: a row deleted, another one corrupted.
    store->database()->write([&](database::Connection& connection) {
        // SQLite's data version does not move for a connection's own commits, so this delete is
        // visible to the store only through the change count.
        connection.prepare("DELETE FROM requestRows WHERE id = ?").bindAll(id(9)).run();
    });
    EXPECT_FALSE(run(store->storedRequest(id(9))));
    store->corruptRequest(id(10));
    const auto listed = run(store->storedRequests(T - 80));
    // 51 rows were there before; one was deleted directly and one no longer decodes, which leaves
    // 49.
    EXPECT_EQ(listed.size(), 49u);
    EXPECT_FALSE(store->holdsRecord(id(10)));  // a row that no longer decodes is removed
    EXPECT_EQ(encoded(listed), asReadAfresh(T - 80));
}

// A table of more rows than the store keeps in memory is read from the file
// by every operation, with the same answers; once the store's own sweep has
// brought it back within the bound, the rows are kept again.
TEST(RealmRequestStoreOperations, ATableLargerThanTheKeptRowsIsReadFromTheFile) {
    auto store = RealmRequestStore::open(freshDirectory("many-rows"), key(1));
    // With a capacity of 8192 this makes 8194 rows. After the sweep has taken the two old ones,
    // exactly 8192 remain, the largest table that is still kept.
    const std::uint32_t rows = RealmRequestStore::keptRowsCapacity + 2;
    store->database()->write([&](database::Connection& connection) {
        database::Statement insert = connection.prepare("INSERT INTO requestRows (id, expiresAt, payload) VALUES (?, ?, ?)");
        // At T - 100 the sweep reaches back to 86'400 seconds before that, while the first two
        // records expired three retention periods before T and so fall well below it. Going
        // straight to the database puts all rows into one transaction instead of one admission
        // each.
        for (std::uint32_t n = 1; n <= rows; ++n) {
            // The first two are past their retention at T - 100.
            const RealmStoredRequest stored = record(static_cast<std::uint8_t>(n), n <= 2 ? T - 3 * core::approval::storedRequestRetention : T);
            const std::string payload = schema::encodeJsonText(stored);
            // A statement that has been run takes new bindings only after a reset; on the first
            // pass the reset has no effect.
            insert.reset();
            insert.bindAll(id(n), stored.expiresAt,
                           std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()))
                .run();
        }
    });
    // The count is taken before the store's first operation, so the check after the lookup also
    // shows that finding the table too large did not decode its rows.
    std::size_t decoded = store->decodedPayloads();
    EXPECT_EQ(run(store->storedRequest(id(7)))->token, record(7).token);
    EXPECT_EQ(store->decodedPayloads() - decoded, 1u);  // the one row, from the file
    decoded = store->decodedPayloads();
    const auto listed = run(store->storedRequests(T - 100));  // sweeps the first two
    EXPECT_EQ(listed.size(), rows - 2);
    EXPECT_EQ(listed.front().token, record(3).token);  // table order
    // The sweep selects by the expiresAt column, so the two deleted payloads are never decoded and
    // do not count.
    EXPECT_EQ(store->decodedPayloads() - decoded, static_cast<std::size_t>(rows - 2));  // what the sweep left
    EXPECT_FALSE(store->holdsRecord(id(1)));

    // Within the bound now: loaded once more, then kept.
    EXPECT_EQ(run(store->storedRequests(T - 100)).size(), rows - 2);
    // The listing just above loaded the rows, so the count is taken after it; from here on, a
    // listing and a single lookup must add nothing.
    decoded = store->decodedPayloads();
    EXPECT_EQ(run(store->storedRequests(T - 100)).size(), rows - 2);
    EXPECT_EQ(run(store->unexpiredRequest(id(9), T - 100))->token, record(9).token);
    EXPECT_EQ(store->decodedPayloads(), decoded);
}

// A transaction that fails is rolled back, and so is what the store keeps of
// it: here the sweep removes a request past its retention, then fails at the
// cancellation list it ends (a trigger refuses the delete). The request is
// still in the file, and every operation still finds it.
TEST(RealmRequestStoreOperations, AFailedTransactionLeavesNothingOfItselfInTheKeptRows) {
    auto store = RealmRequestStore::open(freshDirectory("rolled-back"), key(1));
    ASSERT_TRUE(run(store->admitRequest(record(1), id(1), T - 100)));
    // This request expires two retention periods after T and so survives the sweep at `later`. Its
    // cancellation ends at T + 10, which gives the sweep a list to delete while its request stays.
    ASSERT_TRUE(run(store->admitRequest(record(2, T + 2 * core::approval::storedRequestRetention), id(2), T - 100)));
    run(store->storeCancellation(database::Bytes{0x43}, id(2), T + 10, T - 100));
    ASSERT_EQ(run(store->storedRequests(T - 100)).size(), 2u);  // both kept in memory now
    store->database()->write([](database::Connection& connection) {
        connection.execute("CREATE TRIGGER refuse BEFORE DELETE ON cancellationRows BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    // With the retention of 86'400 seconds the sweep's threshold lies at T + 20. Request 1,
    // expired at T, falls under it, and the cancellation that ended at T + 10 is long over, so the
    // sweep has both a row and a list to delete.
    const Seconds later = T + core::approval::storedRequestRetention + 20;
    EXPECT_THROW(run(store->storedRequests(later)), database::DatabaseError);
    // The checks look from several sides: the row in the file, the lookup by id and the index of
    // open requests. If the kept rows had held on to the rolled-back delete, the last two would
    // miss request 1.
    EXPECT_TRUE(store->holdsRecord(id(1)));
    EXPECT_EQ(run(store->storedRequest(id(1)))->token, record(1).token);
    EXPECT_EQ(run(store->pendingRequestIDs(T - 50)).size(), 2u);
    store->database()->write([](database::Connection& connection) { connection.execute("DROP TRIGGER refuse"); });
    // The same call at the same time succeeds once the trigger is gone, so the failed attempt
    // neither blocked the store nor counted as done.
    const auto listed = run(store->storedRequests(later));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().token, record(2).token);
    EXPECT_FALSE(store->holdsRecord(id(1)));
}

// A kept statement starts without bindings; a text prepared while its kept
// statement is in use gets its own; a connection with a write listener keeps
// nothing, so the listener hears every statement.
TEST(RealmRequestStoreOperations, KeptStatementsAreResetAndNeverShared) {
    database::Connection connection = database::Connection::openInMemory();
    // Opening a connection may itself compile statements, so the checks count from here and not
    // from zero.
    const std::size_t base = connection.compiledStatements();
    {
        database::Statement first = connection.prepare("SELECT ?");
        first.bindAll(std::int64_t{1});
        // The text is the same, but `first` is bound and still in use. Sharing one compiled
        // statement would let the second binding overwrite the first, and both would answer 2.
        database::Statement second = connection.prepare("SELECT ?");
        second.bindAll(std::int64_t{2});
        ASSERT_TRUE(first.step());
        ASSERT_TRUE(second.step());
        EXPECT_EQ(first.int64(0), 1);
        EXPECT_EQ(second.int64(0), 2);
    }
    EXPECT_EQ(connection.compiledStatements(), base + 2);
    database::Statement again = connection.prepare("SELECT ?");
    ASSERT_TRUE(again.step());
    // An unbound parameter reads as NULL in SQLite; a 1 or 2 here would be left over from the
    // block above. The unchanged count that follows shows that the statement really was a reused
    // one.
    EXPECT_TRUE(again.isNull(0));
    EXPECT_EQ(connection.compiledStatements(), base + 2);

    connection.execute("CREATE TABLE t (x INTEGER) STRICT");
    std::vector<std::string> heard;
    connection.setWriteListener([&](std::string_view table) { heard.emplace_back(table); });
    // Counted after the listener is set, so the difference below comes from the two inserts alone:
    // equal texts, yet one compilation each.
    const std::size_t listened = connection.compiledStatements();
    connection.execute("INSERT INTO t (x) VALUES (1)");
    connection.execute("INSERT INTO t (x) VALUES (1)");
    EXPECT_EQ(heard, (std::vector<std::string>{"t", "t"}));
    EXPECT_EQ(connection.compiledStatements(), listened + 2);
}

TEST(RealmRequestStoreOperations, FinalizeMatrix) {
    using Status = schema::RealmRequestHistoryStatus;
    using Delivery = schema::RealmDecisionDelivery;
    using Decision = schema::RealmDecision;
    struct Stored {
        std::optional<Decision> prepared;
        std::optional<Delivery> delivery;
        std::optional<Status> finality;
    };
    // A call without an answer can still change the record. In "accepted, same status" it answers
    // nothing but stores the finality and marks the decision delivered, which is why `answered`
    // and `finality` are checked separately.
    struct Expected {
        bool answered;                  // the call answers the finality it was given
        std::optional<Status> finality;  // stored afterwards (none: unchanged record)
        std::optional<Delivery> delivery;
        bool endedAtFromCall = true;  // the stored finality is the call's, else the confirmed one
    };
    struct Case {
        const char* name;
        Stored stored;
        Status status;
        Seconds now;
        bool sameDigest;
        Expected expected;
    };
    const Seconds live = T - 100;
    const Seconds after = T + 100;
    // Read together, the cases show the rules: approved or rejected needs the same digest and a
    // matching prepared decision that has no delivery state yet, and the expiry does not stop it.
    // Resolved needs no decision, but it needs a request that is still live and has no finality.
    // At T exactly the request counts as expired.
    const Case cases[] = {
        {"approve prepared, approved", {Decision::approve, {}, {}}, Status::approved, live, true,
         {true, Status::approved, Delivery::delivered}},
        {"approved after expiry", {Decision::approve, {}, {}}, Status::approved, after, true,
         {true, Status::approved, Delivery::delivered}},
        {"deny prepared, rejected", {Decision::deny, {}, {}}, Status::rejected, live, true,
         {true, Status::rejected, Delivery::delivered}},
        {"deny prepared, approved", {Decision::deny, {}, {}}, Status::approved, live, true, {false, {}, {}}},
        {"nothing prepared, rejected", {{}, {}, {}}, Status::rejected, live, true, {false, {}, {}}},
        {"already delivered", {Decision::approve, Delivery::delivered, {}}, Status::approved, live, true,
         {false, {}, {}}},
        {"accepted, same status", {Decision::approve, Delivery::accepted, {}}, Status::approved, live, true,
         {false, Status::approved, Delivery::delivered, false}},
        {"accepted, other status", {Decision::approve, Delivery::accepted, {}}, Status::rejected, live, true,
         {false, {}, {}}},
        {"resolved while live", {{}, {}, {}}, Status::resolved, live, true, {true, Status::resolved, {}}},
        {"resolved drops the prepared decision", {Decision::approve, {}, {}}, Status::resolved, live, true,
         {true, Status::resolved, {}}},
        {"resolved at the expiry", {{}, {}, {}}, Status::resolved, T, true, {false, {}, {}}},
        {"resolved after a finality", {{}, {}, Status::resolved}, Status::resolved, live, true, {false, {}, {}}},
        {"expired", {Decision::approve, {}, {}}, Status::expired, live, true, {false, {}, {}}},
        {"other digest", {Decision::approve, {}, {}}, Status::approved, live, false, {false, {}, {}}},
    };
    auto store = RealmRequestStore::open(freshDirectory("finalize"), key(1));
    std::uint32_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const database::Bytes requestID = id(++n);
        RealmStoredRequest initial = record(1);
        if (c.stored.prepared) {
            schema::RealmPreparedDecision prepared;
            prepared.decision = *c.stored.prepared;
            prepared.reuseSeconds = 300;
            prepared.reply = database::Bytes(16, 0x03);
            initial.preparedDecision = prepared;
        }
        initial.decisionDelivery = c.stored.delivery;
        if (c.stored.finality) {
            // This end time, T - 150, differs from the one the call brings, so an overwritten
            // finality would show in the comparison with the initial record.
            initial.finality = schema::RealmRequestFinality{*c.stored.finality, T - 150, {}, {}};
        }
        ASSERT_TRUE(run(store->admitRequest(initial, requestID, T - 200)));

        const schema::RealmRequestFinality given{c.status, c.now, std::nullopt, std::nullopt};
        // The stored digest repeats 0x01, so 0xee stands for a call about another version of the
        // request under the same id.
        const database::Bytes digest = c.sameDigest ? initial.digest : database::Bytes(core::approval::digestBytes, 0xee);
        const auto answer = run(store->finalizeRequest(given, requestID, digest, c.now));
        EXPECT_EQ(answer.has_value(), c.expected.answered);
        if (answer) {
            EXPECT_EQ(*answer, given);
        }
        const auto after = run(store->storedRequest(requestID));
        ASSERT_TRUE(after);
        // No expected finality means that the record must be exactly as admitted, including a
        // finality it already had. The checks after this block apply only to a newly stored one.
        if (!c.expected.finality) {
            EXPECT_EQ(schema::encodeJsonText(*after), schema::encodeJsonText(initial)) << "unchanged";
            continue;
        }
        ASSERT_TRUE(after->finality);
        EXPECT_EQ(after->finality->status, *c.expected.finality);
        // A finality taken from the call ends at the call's time, for example T + 100 in "approved
        // after expiry". The one confirmed from an accepted delivery carries no end time.
        EXPECT_EQ(after->finality->endedAt, c.expected.endedAtFromCall ? std::optional<Seconds>(c.now) : std::nullopt);
        EXPECT_EQ(after->decisionDelivery, c.expected.delivery);
        EXPECT_FALSE(after->preparedDecision);
        EXPECT_EQ(after->token, initial.token);
    }
}

// Two pools on one file (as two processes would have): their writers serialise
// through the file's lock, and each id is inserted exactly once.
TEST(RealmRequestStoreOperations, ConcurrentAdmissionsThroughTwoPoolsInsertOnce) {
    const fs::path directory = freshDirectory("two-pools");
    auto first = RealmRequestStore::open(directory, key(1));
    auto second = RealmRequestStore::open(directory, key(1));
    constexpr std::uint32_t ids = 40;
    // Atomics can be neither copied nor moved, so the vector is made at its full size, with every
    // counter at zero, and never grows.
    std::vector<std::atomic<int>> inserted(ids);
    const auto admitAll = [&](RealmRequestStore& store, std::uint8_t publication) {
        for (std::uint32_t i = 0; i < ids; ++i) {
            RealmStoredRequest request = record(1);
            request.publicationDigest = database::Bytes(core::approval::digestBytes, publication);
            const auto answer = run(store.admitRequest(request, id(i), T - 10));
            // The losers of a race may get an answer too, so only the inserted flag counts, not
            // whether there was an answer.
            if (answer && answer->inserted) {
                ++inserted[i];
            }
        }
    };
    std::vector<std::thread> threads;
    // Two threads share each store, so the race runs both inside one pool and between the two.
    // Each thread brings its own publication digest, which keeps the competing requests from being
    // identical. std::ref is needed because std::thread copies its arguments.
    threads.emplace_back(admitAll, std::ref(*first), 0x61);
    threads.emplace_back(admitAll, std::ref(*second), 0x62);
    threads.emplace_back(admitAll, std::ref(*first), 0x63);
    threads.emplace_back(admitAll, std::ref(*second), 0x64);
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::uint32_t i = 0; i < ids; ++i) {
        // Zero would mean that nobody was told of the insertion, and two that the same id was
        // reported as new twice.
        EXPECT_EQ(inserted[i].load(), 1) << i;
    }
}

// The sweep must not stall on a cancellation list that no longer decodes: it
// is dropped like an undecodable request, and a new packet replaces it.
TEST(RealmRequestStoreOperations, AnUndecodableCancellationListIsReplacedAndSwept) {
    auto store = RealmRequestStore::open(freshDirectory("bad-cancellations"), key(1));
    // Writes the row past the store, since storeCancellation would only produce lists that decode.
    const auto corrupt = [&](const database::Bytes& requestID) {
        store->database()->write([&](database::Connection& connection) {
            connection.prepare("INSERT INTO cancellationRows (id, payload) VALUES (?, 'not json')")
                .bindAll(requestID)
                .run();
        });
    };
    corrupt(id(1));
    corrupt(id(2));
    EXPECT_TRUE(run(store->cancellationPackets(id(1), T - 10)).empty());
    run(store->storeCancellation(database::Bytes{9}, id(1), T, T - 10));
    EXPECT_EQ(run(store->cancellationPackets(id(1), T - 10)), std::vector<database::Bytes>{database::Bytes{9}});
    // The count is still two: the new packet replaced the list under id 1, while the broken one
    // under id 2 waits for a sweep. The listing that follows removes it and keeps id 1, whose
    // packet is unexpired until T.
    EXPECT_EQ(store->cancellationListCount(), 2u);
    EXPECT_NO_THROW(run(store->storedRequests(T - 10)));
    EXPECT_EQ(store->cancellationListCount(), 1u);
}

// A writer killed with SIGKILL in the middle of a stream of admissions: every
// admission it acknowledged is there when the store is opened again.
TEST(RealmRequestStoreCrash, AKilledWriterLosesNoAcknowledgedAdmission) {
    const fs::path directory = freshDirectory("killed");
    fs::create_directories(directory);
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    // The fork comes before this test opens a store, because SQLite connections must not be
    // carried over into a child process.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::close(acks[0]);
        int status = 0;
        try {
            auto store = RealmRequestStore::open(directory, key(1));
            // The bound is only there to end the loop in theory; it is large enough that the
            // writer is still busy when the signal arrives.
            for (std::uint32_t i = 0; i < 1'000'000; ++i) {
                if (!run(store->admitRequest(record(static_cast<std::uint8_t>(i)), id(i), T - 10))) {
                    status = 2;
                    break;
                }
                // The number is sent only after the admission has returned, so whatever the parent
                // reads was already committed. Four bytes are far below the pipe's atomic write
                // size, so a kill cannot leave half a number.
                if (::write(acks[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) {
                    status = 3;
                    break;
                }
            }
        } catch (...) {  // the child only reports by its exit status
            status = 4;
        }
        ::_exit(status);
    }
    ::close(acks[1]);
    std::vector<std::uint32_t> acknowledged;
    std::uint32_t value = 0;
    // Waits for 300 admissions so that the kill lands in the middle of the stream. If the writer
    // ends early, read returns 0, because the parent has closed its own write end, and the loop
    // stops instead of hanging.
    while (acknowledged.size() < 300 && ::read(acks[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
        acknowledged.push_back(value);
    }
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    // A process that has ended but was not yet waited for still accepts a signal, so a successful
    // kill proves nothing. Only the wait status tells a killed writer from one that gave up with
    // 2, 3 or 4.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed: " << status;
    // What is in the pipe outlives the writer, so these admissions count as acknowledged as well.
    // The loop ends because no write end is open any more.
    while (::read(acks[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
        acknowledged.push_back(value);  // acknowledged before the kill, read after it
    }
    ::close(acks[0]);
    ASSERT_GE(acknowledged.size(), 300u);

    // The killed writer never closed the database, so this open has to recover from whatever log
    // it left behind.
    auto store = RealmRequestStore::open(directory, key(1));
    for (const std::uint32_t i : acknowledged) {
        const auto stored = run(store->storedRequest(id(i)));
        ASSERT_TRUE(stored) << "lost admission " << i << " of " << acknowledged.size();
        // The fill wraps at 256, so admission 300 carries a token of bytes 44. An admission that
        // was committed but not yet acknowledged may be present as well, and is not checked.
        EXPECT_EQ(stored->token, record(static_cast<std::uint8_t>(i)).token);
    }
}

}  // namespace
}  // namespace velthor::core::store
