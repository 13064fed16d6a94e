/*
 * Checks the secret store contract on both backends, then the on-disk rules that belong to the
 * file backend alone. The typed tests get a new Fixture per test and reach the backend through the
 * SecretStore base, so one body covers files and memory. The rest drive FileSecretStore on
 * temporary directories, where damaged, linked, open or foreign entries must give an error rather
 * than look absent. Creation is raced twice: by threads that share one store object, and by forked
 * processes that share just the directory.
 */
#include "platform/secret_store.hpp"

#include "platform/atomic_file.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_names.hpp"
#include "platform/testing/expect_error.hpp"
#include "platform/testing/temp_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace velthor::platform {
namespace {

using testing::TempDirectory;
using testing::entryNames;
using testing::fileMode;

// The span borrows the characters, so a temporary string passed here lasts just until the end of
// the calling expression. That suffices for a store call, but the result must not be kept in a
// variable.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text(std::span<const std::uint8_t> data) { return {data.begin(), data.end()}; }

// Drops the error that expectError returns; tests that also need systemError() call expectError
// directly.
template <typename Operation>
void expectStoreError(Operation&& operation, SecretStoreErrorCode code, const std::string& context) {
    testing::expectError<SecretStoreError>(std::forward<Operation>(operation), code, context);
}

// Declared without a body, so a backend added to Backends without its own specialisation fails to
// compile.
template <typename Backend>
struct Fixture;

template <>
struct Fixture<FileSecretStore> {
    // Must stay above store: members are initialised in order of declaration and store takes its
    // path from dir. Destruction runs the other way, so the directory outlives the store.
    TempDirectory dir;
    FileSecretStore store{dir / "Keychain"};
};

template <>
struct Fixture<InMemorySecretStore> {
    InMemorySecretStore store;
};

template <typename Backend>
class SecretStoreContract : public ::testing::Test {
protected:
    Fixture<Backend> fixture;
    // Returns the base type, so the tests exercise the virtual calls together with the
    // conveniences that SecretStore builds on them.
    SecretStore& store() { return fixture.store; }
};

using Backends = ::testing::Types<FileSecretStore, InMemorySecretStore>;
TYPED_TEST_SUITE(SecretStoreContract, Backends);

constexpr std::string_view kService = "me.qlx.velthor.identity";

TYPED_TEST(SecretStoreContract, AbsentItemsAreNotErrorsAndWritesReplaceWholeItems) {
    // The fixture is a dependent base class in a typed test, so store() is found only through
    // this.
    auto& store = this->store();
    // Nothing has been written yet, so the service itself is unknown, not just the account.
    EXPECT_FALSE(store.read(kService, "_velthor_approver_private_key").has_value());
    EXPECT_FALSE(store.readItem(kService, "_velthor_approver_private_key").has_value());
    EXPECT_FALSE(store.remove(kService, "_velthor_approver_private_key"));
    EXPECT_TRUE(store.listAccounts(kService).empty());

    store.writeItem("me.qlx.velthor.upstream", "service-account-token:realm", bytes("ops_token"), bytes("realm"));
    auto item = store.readItem("me.qlx.velthor.upstream", "service-account-token:realm");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->value.view(), "ops_token");
    EXPECT_EQ(text(item->generic), "realm");

    // A write without attribute replaces the attribute too.
    store.write("me.qlx.velthor.upstream", "service-account-token:realm", bytes("ops_other"));
    item = store.readItem("me.qlx.velthor.upstream", "service-account-token:realm");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->value.view(), "ops_other");
    EXPECT_TRUE(item->generic.empty());

    // The explicit length keeps the leading NUL; without it the string would end before its first
    // byte. The value also holds a byte that is not valid UTF-8, so a store that treated values as
    // text would fail here.
    const std::string binary("\x00\xFF\x01", 3);
    store.write(kService, "key", bytes(binary));
    EXPECT_EQ(store.read(kService, "key")->view(), binary);
    store.write(kService, "empty", {});
    ASSERT_TRUE(store.read(kService, "empty").has_value());  // an empty value is still an item
    EXPECT_TRUE(store.read(kService, "empty")->empty());

    EXPECT_TRUE(store.remove(kService, "key"));
    EXPECT_FALSE(store.read(kService, "key").has_value());
    EXPECT_FALSE(store.remove(kService, "key"));
}

TYPED_TEST(SecretStoreContract, CreateIfAbsentKeepsTheFirstValue) {
    auto& store = this->store();
    EXPECT_EQ(store.createIfAbsent("me.qlx.velthor.replica", "storage", bytes("first")).view(), "first");
    // The loser gets the stored value back, not its own argument, so a caller can use the result
    // without a second read.
    EXPECT_EQ(store.createIfAbsent("me.qlx.velthor.replica", "storage", bytes("second")).view(), "first");
    EXPECT_EQ(store.read("me.qlx.velthor.replica", "storage")->view(), "first");
    auto item = store.createItemIfAbsent("me.qlx.velthor.replica", "tagged", bytes("v"), bytes("g"));
    EXPECT_EQ(text(item.generic), "g");
    EXPECT_EQ(text(store.readItem("me.qlx.velthor.replica", "tagged")->generic), "g");
}

TYPED_TEST(SecretStoreContract, ListAccountsGivesEveryAccountOfOneServiceSorted) {
    auto& store = this->store();
    // Accounts are free bytes, unlike services: slashes, "..", NUL and bytes outside UTF-8 must
    // all survive the trip through a file name. The length 4 keeps the NUL as part of the account.
    const std::string accounts[] = {"b", "a/../..", "..", std::string("nul\0", 4), "\xFF\xFE", "a"};
    for (const auto& account : accounts) store.write("me.qlx.velthor.push-retirement", account, bytes(account));
    // Two neighbours whose names are one character longer and one shorter than the service; a
    // listing that matched by prefix would pick up their account "other".
    store.write("me.qlx.velthor.push-retirementX", "other", bytes("x"));
    store.write("me.qlx.velthor.push-retiremen", "other", bytes("x"));

    std::vector<std::string> expected(std::begin(accounts), std::end(accounts));
    // std::string compares characters as unsigned, so the order is "..", "a", "a/../..", "b",
    // "nul" with its NUL, and last the account starting with 0xFF.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(store.listAccounts("me.qlx.velthor.push-retirement"), expected);
    for (const auto& account : accounts) {
        EXPECT_EQ(store.read("me.qlx.velthor.push-retirement", account)->view(), account);
    }
    store.remove("me.qlx.velthor.push-retirement", "..");
    expected.erase(std::find(expected.begin(), expected.end(), ".."));
    EXPECT_EQ(store.listAccounts("me.qlx.velthor.push-retirement"), expected);
}

TYPED_TEST(SecretStoreContract, RefusesServicesAndAccountsThatCouldEscapeOrAreEmpty) {
    auto& store = this->store();
    // The embedded NUL needs its explicit length, since "a" alone would be a valid service. The
    // last entry is one byte too long for a file name.
    const std::string badServices[] = {"", ".", "..", "a/b", "../Keychain", "/etc", std::string("a\0b", 3),
                                       std::string(kMaxFileNameBytes + 1, 's')};
    for (const auto& service : badServices) {
        auto code = SecretStoreErrorCode::invalidService;
        expectStoreError([&] { (void)store.read(service, "a"); }, code, "read " + service);
        expectStoreError([&] { store.write(service, "a", bytes("v")); }, code, "write " + service);
        expectStoreError([&] { (void)store.createIfAbsent(service, "a", bytes("v")); }, code, "create " + service);
        expectStoreError([&] { (void)store.remove(service, "a"); }, code, "remove " + service);
        expectStoreError([&] { (void)store.listAccounts(service); }, code, "list " + service);
    }
    // The two lengths just outside the valid range, 0 and 128. The longest valid account, 127
    // bytes, is stored below and takes 254 hex digits as a file name.
    for (const auto& account : {std::string(), std::string(kMaxSecretAccountBytes + 1, 'a')}) {
        auto code = SecretStoreErrorCode::invalidAccount;
        expectStoreError([&] { (void)store.read(kService, account); }, code, "read");
        expectStoreError([&] { store.write(kService, account, bytes("v")); }, code, "write");
        expectStoreError([&] { (void)store.remove(kService, account); }, code, "remove");
    }
    store.write(kService, std::string(kMaxSecretAccountBytes, 'a'), bytes("longest"));
    EXPECT_EQ(store.read(kService, std::string(kMaxSecretAccountBytes, 'a'))->view(), "longest");

    // The value alone fills the limit of 1048576 bytes exactly, so the one-byte attribute is what
    // makes the item too large: the limit counts both together.
    const std::string big(kMaxSecretItemBytes, 'x');
    expectStoreError([&] { store.writeItem(kService, "big", bytes(big), bytes("g")); },
                     SecretStoreErrorCode::tooLarge, "too large");
    // A refused write must leave nothing behind, not even a shortened item.
    EXPECT_FALSE(store.read(kService, "big").has_value());
}

TYPED_TEST(SecretStoreContract, ConcurrentCreatorsInOneProcessAgree) {
    auto& store = this->store();
    constexpr int kThreads = 8;
    // Sized before the threads start, so the vector never reallocates and each thread writes its
    // own element without a lock.
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes i while earlier threads may
        // still be running.
        threads.emplace_back([&, i] {
            got[i] = std::string(store.createIfAbsent(kService, "shared", bytes("value-" + std::to_string(i))).view());
        });
    }
    for (auto& thread : threads) thread.join();
    // Any thread may win. If thread 3 does, the store holds "value-3" and all eight results must
    // say the same.
    const auto stored = std::string(store.read(kService, "shared")->view());
    for (const auto& value : got) EXPECT_EQ(value, stored);
}

// ---- file backend ----

TEST(FileSecretStore, LaysOutPrivateFilesNamedByHexAccount) {
    TempDirectory dir;
    // Neither "Velthor" nor "Keychain" exists yet; the write has to create both, and the parent
    // must come out as private as the store folder.
    FileSecretStore store(dir / "Velthor" / "Keychain");
    store.write("me.qlx.velthor.replica", "storage", bytes("key"));
    const auto serviceDirectory = dir / "Velthor" / "Keychain" / "me.qlx.velthor.replica";
    EXPECT_EQ(fileMode(dir / "Velthor"), 0700);
    EXPECT_EQ(fileMode(store.directory()), 0700);
    EXPECT_EQ(fileMode(serviceDirectory), 0700);
    EXPECT_EQ(fileMode(serviceDirectory / hexFileName("storage")), 0600);
    EXPECT_EQ(fileMode(serviceDirectory / ".lock"), 0600);
    // The seven letters of "storage" become fourteen hex digits. Comparing the whole set also
    // shows that the atomic write leaves no temporary file behind.
    EXPECT_EQ(entryNames(serviceDirectory), (std::set<std::string>{".lock", "73746f72616765"}));

    // With only home set, the data directory falls back to .local/share below it.
    UserDirectories dirs;
    dirs.home = "/home/u";
    EXPECT_EQ(FileSecretStore::defaultDirectory(dirs), "/home/u/.local/share/Velthor/Keychain");
}

TEST(FileSecretStore, DamagedOrUnreadableItemsAreErrorsNotAbsence) {
    TempDirectory dir;
    // The temporary directory itself is the store folder here, so it has to pass the check for
    // owner and mode 0700 too.
    FileSecretStore store(dir.path());
    // Creates the service folder that the hand-made files below are placed in, and gives a good
    // item to read back at the end.
    store.write(kService, "ok", bytes("v"));
    const auto serviceDirectory = dir / std::string(kService);

    // The planted file has to pass the privacy checks first; otherwise the read would end in
    // notPrivate and never reach the contents.
    writeFileAtomically(serviceDirectory / hexFileName("truncated"), std::string_view("VK"));
    expectStoreError([&] { (void)store.read(kService, "truncated"); }, SecretStoreErrorCode::corrupt, "short");
    // An attribute length that points past the end of the file.
    writeFileAtomically(serviceDirectory / hexFileName("overlong"),
                        std::string_view("VKI\x01\x00\x00\x00\x09" "abc", 11));
    // Only the three bytes "abc" follow a length that ends in 09, so the read must compare the
    // length with what is left before using it.
    expectStoreError([&] { (void)store.read(kService, "overlong"); }, SecretStoreErrorCode::corrupt, "overlong");

    // The directory gets its mode from the umask, for example 0755 under 022, yet io is expected:
    // the wrong type has to be reported ahead of the permissions.
    std::filesystem::create_directory(serviceDirectory / hexFileName("directory"));
    auto error = testing::expectError<SecretStoreError>([&] { (void)store.read(kService, "directory"); },
                                                        SecretStoreErrorCode::io);
    EXPECT_TRUE(error && error->systemError() == EISDIR);
    // Damage of one item leaves the others readable.
    EXPECT_EQ(store.read(kService, "ok")->view(), "v");
}

// Every operation on a service refuses folders that others could have changed,
// and leaves them as they are.
TEST(FileSecretStore, RefusesFoldersThatAreNotPrivate) {
    namespace fs = std::filesystem;
    // One way to spoil the folders: damage applies it after a good item was written, and changed
    // names the path whose mode and owner must stay the same through all the refusals.
    struct Case {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& service)> damage;
        fs::path (*changed)(const fs::path& root, const fs::path& service);
    };
    const auto rootPath = [](const fs::path& root, const fs::path&) { return root; };
    const auto servicePath = [](const fs::path&, const fs::path& service) { return service; };
    std::vector<Case> cases = {
        {"world-writable service folder", [](auto&, auto& service) { fs::permissions(service, fs::perms(0777)); },
         servicePath},
        {"group-readable service folder", [](auto&, auto& service) { fs::permissions(service, fs::perms(0750)); },
         servicePath},
        {"world-writable store folder", [](auto& root, auto&) { fs::permissions(root, fs::perms(0777)); }, rootPath},
        {"service folder replaced by a link to a private folder",
         [](auto& root, auto& service) {
             // The moved folder keeps its owner and mode 0700, so the link in its place is the
             // only thing left to object to.
             fs::rename(service, root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", service);
         },
         servicePath},
    };
    // Giving a folder to another user takes root, so this case is added only then.
    if (::geteuid() == 0) {
        cases.push_back({"service folder of another user",
                         [](auto&, auto& service) { ASSERT_EQ(::chown(service.c_str(), 65534, 65534), 0); },
                         servicePath});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        const auto root = dir / "Keychain";
        const auto service = root / std::string(kService);
        FileSecretStore store(root);
        // Has to come before the damage: it creates the folders, the lock file and the item that
        // later calls could wrongly return, replace or remove.
        store.write(kService, "key", bytes("v"));
        c.damage(root, service);
        struct stat before {};
        // lstat looks at the link itself. With stat, a store that swapped the link for a real
        // folder of the same mode would go unnoticed.
        ASSERT_EQ(::lstat(c.changed(root, service).c_str(), &before), 0);

        const auto refused = [&](const char* operation, auto&& call) {
            expectStoreError(call, SecretStoreErrorCode::notPrivate, operation);
        };
        refused("read", [&] { (void)store.read(kService, "key"); });
        // Must not answer nullopt: the folders are checked before the lookup, since absence in a
        // folder others can change means nothing.
        refused("read of an absent item", [&] { (void)store.read(kService, "absent"); });
        refused("write", [&] { store.write(kService, "key", bytes("w")); });
        refused("create", [&] { (void)store.createIfAbsent(kService, "new", bytes("w")); });
        refused("remove", [&] { (void)store.remove(kService, "key"); });
        refused("list", [&] { (void)store.listAccounts(kService); });

        struct stat after {};
        ASSERT_EQ(::lstat(c.changed(root, service).c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << "not repaired";
        EXPECT_EQ(after.st_uid, before.st_uid) << "not repaired";
        // In the link case the entries lie in the folder the link points to.
        const auto realService = fs::is_symlink(service) ? root / "elsewhere" : service;
        // An entry for "new" would betray a create that went through, and a missing "key" a remove
        // that did.
        EXPECT_EQ(entryNames(realService), (std::set<std::string>{".lock", hexFileName("key")}));
    }
}

// An item that is a link, belongs to someone else, is open to others or is not
// a regular file is an error, never read back, and createItemIfAbsent leaves it.
TEST(FileSecretStore, RefusesItemsThatAreNotPrivate) {
    namespace fs = std::filesystem;
    TempDirectory dir;
    FileSecretStore store(dir.path());
    store.write(kService, "real", bytes("real value"));
    const auto service = dir / std::string(kService);
    const auto item = [&](std::string_view account) { return service / hexFileName(account); };

    // The target is a valid private item of the same service, so the link alone is the reason for
    // refusal.
    fs::create_symlink(item("real"), item("linked"));
    expectStoreError([&] { (void)store.read(kService, "linked"); }, SecretStoreErrorCode::notPrivate, "link");
    // An item that cannot be read must not count as absent, or create would put a new secret in
    // its place.
    expectStoreError([&] { (void)store.createIfAbsent(kService, "linked", bytes("new")); },
                     SecretStoreErrorCode::notPrivate, "create over a link");
    EXPECT_TRUE(fs::is_symlink(item("linked")));
    EXPECT_EQ(store.read(kService, "real")->view(), "real value");

    // Between them the modes open the item to group or others, for reading or for writing. 0602,
    // for instance, grants others write access but no read access.
    for (const auto mode : {0644, 0640, 0602, 0660}) {
        SCOPED_TRACE(mode);
        // From the second round on, this replaces the item the previous round left open: a write
        // is expected to succeed where read and create are refused.
        store.write(kService, "open", bytes("open value"));
        fs::permissions(item("open"), fs::perms(mode));
        expectStoreError([&] { (void)store.read(kService, "open"); }, SecretStoreErrorCode::notPrivate, "mode");
        expectStoreError([&] { (void)store.createIfAbsent(kService, "open", bytes("new")); },
                         SecretStoreErrorCode::notPrivate, "create over an open item");
        EXPECT_EQ(fileMode(item("open")), mode) << "not repaired";
    }

    // Root can open the file whatever its owner and mode, so the refusal has to come from the
    // store's own owner check.
    if (::geteuid() == 0) {
        store.write(kService, "foreign", bytes("foreign value"));
        ASSERT_EQ(::chown(item("foreign").c_str(), 65534, 65534), 0);
        expectStoreError([&] { (void)store.read(kService, "foreign"); }, SecretStoreErrorCode::notPrivate, "owner");
    }

    // A FIFO in an item's place: the read must not wait for a writer.
    ASSERT_EQ(::mkfifo(item("fifo").c_str(), 0600), 0);
    // Runs on a second thread so that a read that blocks makes the test fail instead of hanging
    // it.
    auto reading = std::async(std::launch::async, [&] {
        auto error = testing::expectError<SecretStoreError>([&] { (void)store.read(kService, "fifo"); },
                                                            SecretStoreErrorCode::io, "fifo");
        // Hands errno to the main thread; 0 stands for no error and fails the EINVAL check below.
        return error ? error->systemError() : 0;
    });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Without a writer, get() below would wait forever. Opening the write end releases a
        // reader stuck in open, and closing it at the end of the block gives that reader end of
        // file. O_NONBLOCK keeps this open from blocking in turn if no reader is there.
        ADD_FAILURE() << "reading a FIFO item blocked";
        FileDescriptor writer(::open(item("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // unblocks it
    }
    EXPECT_EQ(reading.get(), EINVAL);
    EXPECT_EQ(store.read(kService, "real")->view(), "real value") << "the other items stay readable";
}

TEST(FileSecretStore, CreateIfAbsentNeverReplacesADamagedItem) {
    TempDirectory dir;
    FileSecretStore store(dir.path());
    store.write(kService, "ok", bytes("v"));
    const auto path = dir / std::string(kService) / hexFileName("damaged");
    // The literal is split because a, b and c are hex digits and would otherwise join the \x09
    // escape. The count of 11 keeps the NUL bytes.
    writeFileAtomically(path, std::string_view("VKI\x01\x00\x00\x00\x09" "abc", 11));
    expectStoreError([&] { (void)store.createIfAbsent(kService, "damaged", bytes("new")); },
                     SecretStoreErrorCode::corrupt, "create over a damaged item");
    // Reads the raw file, past the store, because the store refuses to return this item.
    const auto kept = readFile(path, 64);
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::string(kept->begin(), kept->end()), std::string("VKI\x01\x00\x00\x00\x09" "abc", 11));
}

// Several processes race to create the same items; every process must come back with
// the value that ends up stored, whoever won.
TEST(FileSecretStore, ProcessesRacingToCreateAnItemAllGetTheStoredValue) {
    TempDirectory dir;
    constexpr int kChildren = 4;
    constexpr int kAccounts = 16;
    // A starting gate: nobody writes to it, and the children wait for its end of file.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);

    std::vector<pid_t> children;
    std::vector<int> reports;
    for (int child = 0; child < kChildren; ++child) {
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must close its copy of the gate's write end, as end of file comes only once no
        // process holds one. A child that kept it would block itself and its siblings.
        if (pid == 0) {
            ::close(gate[1]);
            ::close(report[0]);
            char ignored;
            // Returns when the parent closes the gate (0 bytes; the result tells nothing more).
            [[maybe_unused]] const ssize_t gateRead = ::read(gate[0], &ignored, 1);
            std::string out;
            // No exception may leave the child, or it would carry on running the test program as a
            // second copy. _exit also skips the exit handlers and buffered output inherited from
            // the parent.
            try {
                FileSecretStore store(dir.path());
                for (int account = 0; account < kAccounts; ++account) {
                    // Differs per process, for example "child2-4711", so the value tells who won.
                    auto value = "child" + std::to_string(child) + "-" + std::to_string(::getpid());
                    auto got = store.createIfAbsent("race", "account" + std::to_string(account), bytes(value));
                    // One line per account in account order, so the line index is the account
                    // number.
                    out += std::string(got.view()) + "\n";
                }
            } catch (...) {
                ::_exit(2);
            }
            std::size_t written = 0;
            // A write to a pipe may take only part of the data, so the loop resumes after the
            // bytes already sent.
            while (written < out.size()) {
                ssize_t n = ::write(report[1], out.data() + written, out.size() - written);
                if (n <= 0) ::_exit(3);
                written += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(report[1]);
        // The parent has closed its write end before the next fork, so this child alone holds one,
        // and its exit ends the read loop below.
        children.push_back(pid);
        reports.push_back(report[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // all children start at once

    std::vector<std::vector<std::string>> results;
    // Drained before waitpid: a child blocked on a full pipe could never exit, and the parent
    // would wait for it forever.
    for (int fd : reports) {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        std::vector<std::string> lines;
        std::istringstream stream(all);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        results.push_back(lines);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Codes 2 and 3 mean an exception and a failed report; a child killed by a signal fails
        // WIFEXITED.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }

    FileSecretStore store(dir.path());
    for (int account = 0; account < kAccounts; ++account) {
        auto stored = store.read("race", "account" + std::to_string(account));
        ASSERT_TRUE(stored.has_value());
        // rfind with position 0 tests for a prefix: the stored value must come from one of the
        // children.
        EXPECT_EQ(std::string(stored->view()).rfind("child", 0), 0U);
        for (const auto& lines : results) {
            // Checked before indexing, since a short report would make lines[account] read past
            // the end.
            ASSERT_EQ(lines.size(), static_cast<std::size_t>(kAccounts));
            EXPECT_EQ(lines[account], stored->view()) << "account " << account;
        }
    }
}

}  // namespace
}  // namespace velthor::platform
