/*
 * Checks that bundle roots, part paths and Info.json values come out as the other components rely
 * on. The path tests work on strings alone and need no installed files. The loading tests use a
 * temporary directory, and the last one reads the Info.json of the real build tree, so it depends
 * on the build having put one there.
 */
#include "platform/bundle.hpp"

#include "platform/atomic_file.hpp"
#include "platform/testing/expect_error.hpp"
#include "platform/testing/temp_directory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velthor::platform {
namespace {

using testing::TempDirectory;
using testing::expectError;

TEST(Bundle, RootIsFoundFromTheExecutablesPlace) {
    const struct {
        std::string executable;
        std::string root;
    } cases[] = {
        {"/opt/velthor/bin/Velthor", "/opt/velthor"},
        {"/opt/velthor/bin/requester", "/opt/velthor"},
        {"/opt/velthor/libexec/velthor/keyporter", "/opt/velthor"},
        {"/usr/libexec/velthor/enrollment", "/usr"},
        {"/opt/velthor/./bin/../bin/Velthor", "/opt/velthor"},
    };
    for (const auto& c : cases) EXPECT_EQ(Bundle::containing(c.executable).root(), c.root) << c.executable;

    // Each path breaks a different rule: a directory that is neither bin nor libexec/velthor, a
    // wrong name below libexec, a velthor directory whose parent is not libexec, a relative path,
    // and a path without a file name.
    for (std::string_view outside : {"/opt/velthor/tests/velthor_platform_tests", "/opt/velthor/libexec/other/x",
                                     "/opt/velthor/velthor/x", "bin/Velthor", "/opt/velthor/bin/"}) {
        expectError<BundleError>([&] { (void)Bundle::containing(outside); }, BundleErrorCode::notInBundle,
                                 std::string(outside));
    }
}

TEST(Bundle, PartsLieWhereTheInstallPutsThem) {
    Bundle bundle("/opt/velthor");
    EXPECT_EQ(bundle.executable(BundleExecutable::app), "/opt/velthor/bin/Velthor");
    EXPECT_EQ(bundle.executable(BundleExecutable::requester), "/opt/velthor/bin/requester");
    EXPECT_EQ(bundle.executable(BundleExecutable::enrollment), "/opt/velthor/libexec/velthor/enrollment");
    EXPECT_EQ(bundle.executable(BundleExecutable::keyporter), "/opt/velthor/libexec/velthor/keyporter");
    EXPECT_EQ(bundle.executable(BundleExecutable::bellhop), "/opt/velthor/libexec/velthor/bellhop");
    EXPECT_EQ(bundle.resource("velthor-mcp.mjs"), "/opt/velthor/share/velthor/velthor-mcp.mjs");
    EXPECT_EQ(bundle.infoFile(), "/opt/velthor/share/velthor/Info.json");
    // Every executable maps back to the same bundle.
    for (auto which : {BundleExecutable::app, BundleExecutable::requester, BundleExecutable::enrollment,
                       BundleExecutable::keyporter, BundleExecutable::bellhop}) {
        // Ties executable() to containing(): a new executable placed in a directory that
        // containing() does not know fails here once it is added to the list.
        EXPECT_EQ(Bundle::containing(bundle.executable(which)).root(), bundle.root());
    }
}

TEST(InfoDictionary, TellsMissingKeysFromValuesOfTheWrongType) {
    auto info = InfoDictionary::parse(
        R"({"VelthorRealmOrigin": "https://velthor.example", "SUFeedURL": 42, "SUPublicEDKey": null})");
    EXPECT_EQ(info.string(kInfoRealmOriginKey), "https://velthor.example");
    // The number comes back unchanged from value(), while string() treats it as absent; a caller
    // needs value() to notice the wrong type.
    EXPECT_EQ(info.value(kInfoFeedURLKey), nlohmann::json(42));
    EXPECT_FALSE(info.string(kInfoFeedURLKey).has_value());
    // ASSERT ends the test here on failure, so the next line never dereferences an empty optional.
    ASSERT_TRUE(info.value(kInfoPublicEDKeyKey).has_value());  // present, but null
    EXPECT_TRUE(info.value(kInfoPublicEDKeyKey)->is_null());
    EXPECT_FALSE(info.value("Missing").has_value());

    // The list mixes text that is no complete JSON, valid JSON whose top level is not an object,
    // and an object followed by further text; all give the same error code.
    for (const char* bad : {"", "[1]", "\"text\"", "{\"a\": ", "{} trailing"}) {
        expectError<BundleError>([&] { (void)InfoDictionary::parse(bad); }, BundleErrorCode::infoInvalid, bad);
    }
}

TEST(InfoDictionary, LoadsFromTheBundleAndReportsAMissingFile) {
    TempDirectory dir;
    Bundle bundle(dir.path());
    auto error = expectError<BundleError>([&] { (void)bundle.info(); }, BundleErrorCode::infoUnreadable);
    // The first operand guards the access when no matching error was caught.
    EXPECT_TRUE(error && error->systemError() == ENOENT);
    // Info.json lies in share/velthor below the root, so that directory has to be there before the
    // file is written.
    createDirectories(bundle.shareDirectory());
    writeFileAtomically(bundle.infoFile(), std::string_view(R"({"SUFeedURL": "https://updates.example/feed"})"));
    EXPECT_EQ(bundle.info().string(kInfoFeedURLKey), "https://updates.example/feed");
    // A key absent from a readable file is no error, unlike the absent file above.
    EXPECT_FALSE(bundle.info().value(kInfoRealmOriginKey).has_value());
}

TEST(InfoDictionary, TheBuildTreeIsABundleWithARealmOrigin) {
    Bundle bundle(VELTHOR_BUILD_DIR);
    auto origin = bundle.info().string(kInfoRealmOriginKey);
    ASSERT_TRUE(origin.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the string.
    EXPECT_EQ(origin->rfind("https://", 0), 0U) << *origin;
}

}  // namespace
}  // namespace velthor::platform
