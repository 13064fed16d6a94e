/*
 * Runs one set of typed tests against the file store and the map store, then tests what only files
 * have: names, modes, damaged content and persistence. Fixture supplies a store for each backend,
 * and the typed tests reach it through the UserDefaults interface. The file tests make their own
 * temporary directories so they can look at the entries directly.
 */
#include "platform/user_defaults.hpp"

#include "platform/atomic_file.hpp"
#include "platform/file_names.hpp"
#include "platform/testing/expect_error.hpp"
#include "platform/testing/temp_directory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace velthor::platform {
namespace {

using nlohmann::json;
using testing::TempDirectory;
using testing::entryNames;
using testing::fileMode;

// Both backends must behave alike; the file backend gets a fresh directory.
template <typename Backend>
struct Fixture;

template <>
struct Fixture<FileUserDefaults> {
    // Must stay declared before store, whose initialiser uses it; members are also destroyed in
    // reverse order, so the directory outlives the store.
    TempDirectory dir;
    FileUserDefaults store{dir / "defaults"};
};

template <>
struct Fixture<InMemoryUserDefaults> {
    InMemoryUserDefaults store;
};

template <typename Backend>
class UserDefaultsContract : public ::testing::Test {
protected:
    Fixture<Backend> fixture;
    // Returns the base class, so the shared tests can use only what both backends promise.
    UserDefaults& store() { return fixture.store; }
};

using UserDefaultsBackends = ::testing::Types<FileUserDefaults, InMemoryUserDefaults>;
TYPED_TEST_SUITE(UserDefaultsContract, UserDefaultsBackends);

TYPED_TEST(UserDefaultsContract, ValuesRoundTripAndNullIsAValueNotAbsence) {
    auto& store = this->store();
    const std::pair<std::string, json> values[] = {
        {"me.qlx.velthor.ssh.core.configuration.v1", json{{"enabled", true}, {"reuse", 300}, {"keys", {"a", "b"}}}},
        {"me.qlx.velthor.loginItem.defaultApplied.v1", true},
        {"mac.settings.selected-pane", "vault"},
        {"number", 1.5},
        {"null", nullptr},
        {"unicode", "gr\xC3\xBC\xC3\x9F"},
    };
    for (const auto& [key, value] : values) {
        EXPECT_FALSE(store.get(key).has_value()) << key;
        store.set(key, value);
    }
    // Read back in a second loop, after all the writes, so that a key overwriting another one's
    // value would show.
    for (const auto& [key, value] : values) {
        auto read = store.get(key);
        ASSERT_TRUE(read.has_value()) << key;
        EXPECT_EQ(*read, value) << key;
    }
    store.set("mac.settings.selected-pane", "general");
    // The comparison is with an optional, so an absent value fails it as well as a wrong one.
    EXPECT_EQ(store.get("mac.settings.selected-pane"), json("general"));
    store.remove("null");
    EXPECT_FALSE(store.get("null").has_value());
    store.remove("null");  // removing an absent key is no error
    EXPECT_EQ(store.get("number"), json(1.5));
}

TYPED_TEST(UserDefaultsContract, KeysThatLookLikePathsAreJustKeys) {
    auto& store = this->store();
    // "a/b" and "a%2Fb" would end up in one file if the percent sign itself were not escaped. The
    // explicit length 8 keeps the NUL and the bytes after it in the last key.
    const std::string keys[] = {"/", "..", ".", "../escape", "a/b", "a%2Fb", "%", "\n", std::string("nul\0byte", 8)};
    int i = 0;
    for (const auto& key : keys) store.set(key, i++);
    i = 0;
    // Each key was given its own number, so a shared slot would return the later key's number for
    // the earlier one.
    for (const auto& key : keys) EXPECT_EQ(store.get(key), json(i++)) << key;  // no two keys share a slot
}

TYPED_TEST(UserDefaultsContract, RefusesEmptyKeysAndUnserialisableValues) {
    auto& store = this->store();
    auto expectCode = [](auto&& operation, UserDefaultsErrorCode code) {
        testing::expectError<UserDefaultsError>(operation, code);
    };
    expectCode([&] { store.set("", 1); }, UserDefaultsErrorCode::invalidKey);
    expectCode([&] { (void)store.get(""); }, UserDefaultsErrorCode::invalidKey);
    expectCode([&] { store.set("k", json("bad \xFF utf8")); }, UserDefaultsErrorCode::invalidValue);
    // The text alone fills the cap; the two quotes JSON adds put it two bytes over.
    expectCode([&] { store.set("k", std::string(kMaxUserDefaultsValueBytes, 'x')); },
               UserDefaultsErrorCode::invalidValue);
    // Neither refused set may leave a value behind.
    EXPECT_FALSE(store.get("k").has_value());
}

TEST(FileUserDefaults, OneOwnerOnlyFilePerKeyInsideThePrivateFolder) {
    TempDirectory dir;
    FileUserDefaults store(dir / "Velthor" / "defaults");
    store.set("me.qlx.velthor.core.artifact.v1", "sha256:00");
    store.set("../../escape", 1);
    store.set(".hidden", 2);
    EXPECT_EQ(fileMode(dir / "Velthor"), 0700);
    EXPECT_EQ(fileMode(store.directory()), 0700);
    // Only a leading dot is escaped, along with each slash: "../../escape" becomes
    // "%2E.%2F..%2Fescape", which is neither hidden nor a path that climbs out of the folder.
    EXPECT_EQ(entryNames(store.directory()),
              (std::set<std::string>{"me.qlx.velthor.core.artifact.v1.json", "%2E.%2F..%2Fescape.json",
                                     "%2Ehidden.json"}));
    for (const auto& name : entryNames(store.directory())) EXPECT_EQ(fileMode(store.directory() / name), 0600);
    // Nothing may appear beside the folder, which is where an escaping key would have left its
    // file.
    EXPECT_EQ(entryNames(dir.path()), std::set<std::string>{"Velthor"});
}

TEST(FileUserDefaults, UnreadableValuesReadAsAbsentAndKeysTooLongForAFileAreRefused) {
    TempDirectory dir;
    FileUserDefaults store(dir.path());
    // Written past the store but to the path fileFor names, so get meets JSON that stops halfway.
    writeFileAtomically(store.fileFor("broken"), std::string_view("{\"truncated\": "));
    EXPECT_FALSE(store.get("broken").has_value());
    store.set("broken", json::array());  // a new value replaces the damaged one
    EXPECT_EQ(store.get("broken"), json::array());

    // The key alone is as long as a file name may be, so the ".json" suffix takes it over the
    // limit.
    testing::expectError<UserDefaultsError>([&] { store.set(std::string(kMaxFileNameBytes, 'k'), 1); },
                                            UserDefaultsErrorCode::invalidKey);
}

TEST(FileUserDefaults, StoresSurviveANewInstance) {
    TempDirectory dir;
    // The writing instance is a temporary that is gone before the read, so the value can come only
    // from the disk.
    FileUserDefaults(dir.path()).set("me.qlx.velthor.keyporter.registration.v1", json{{"identity", "sha256:ab"}});
    EXPECT_EQ(FileUserDefaults(dir.path()).get("me.qlx.velthor.keyporter.registration.v1"),
              (json{{"identity", "sha256:ab"}}));
    UserDirectories dirs;
    // With only home set, the config directory falls back to .config below it.
    dirs.home = "/home/u";
    EXPECT_EQ(FileUserDefaults::defaultDirectory(dirs), "/home/u/.config/Velthor/defaults");
}

}  // namespace
}  // namespace velthor::platform
