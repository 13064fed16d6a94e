// The update configuration's checks: each case of the table fails with the
// failure of its first failing check, or passes.
#include "app/updates/updater_configuration.hpp"

#include <gtest/gtest.h>

#include "platform/bundle.hpp"

namespace velthor::app::updates {
namespace {
namespace updater_configuration_test {

using Failure = MacUpdaterConfigurationFailure;

constexpr const char* kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";  // 32 bytes

std::optional<Failure> failureOf(std::optional<std::string> feed, std::optional<std::string> key) {
    try {
        (void)MacUpdaterConfiguration::make(feed, key);
        return std::nullopt;
    } catch (const MacUpdaterConfigurationError& error) {
        return error.code();
    }
}

TEST(MacUpdaterConfigurationTest, ChecksInOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> feed;
        std::optional<std::string> key;
        std::optional<Failure> expected;
    };
    const std::string key = kKey;
    const std::vector<Case> cases = {
        {"valid", "https://updates.velthor.example/appcast.xml", key, std::nullopt},
        {"port, path and query are not checked", "https://updates.example:8443/a/b?channel=beta", key, std::nullopt},
        {"no feed", std::nullopt, key, Failure::invalidFeed},
        {"not a URL", "updates.example/appcast.xml", key, Failure::invalidFeed},
        {"http", "http://updates.example/appcast.xml", key, Failure::invalidFeed},
        {"scheme with capitals", "HTTPS://updates.example/appcast.xml", key, Failure::invalidFeed},
        {"empty host", "https:///appcast.xml", key, Failure::invalidFeed},
        {"empty host with port", "https://:443/appcast.xml", key, Failure::invalidFeed},
        {"user", "https://user@updates.example/appcast.xml", key, Failure::invalidFeed},
        {"user and password", "https://user:secret@updates.example/appcast.xml", key, Failure::invalidFeed},
        {"fragment", "https://updates.example/appcast.xml#top", key, Failure::invalidFeed},
        {"bare #", "https://updates.example/appcast.xml#", key, Failure::invalidFeed},
        {"no key", "https://updates.example/appcast.xml", std::nullopt, Failure::invalidPublicKey},
        {"43 characters without padding", "https://updates.example/appcast.xml", key.substr(0, 43),
         Failure::invalidPublicKey},
        {"trailing newline", "https://updates.example/appcast.xml", key + "\n", Failure::invalidPublicKey},
        {"trailing space", "https://updates.example/appcast.xml", key + " ", Failure::invalidPublicKey},
        {"url-safe alphabet", "https://updates.example/appcast.xml", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
         Failure::invalidPublicKey},
        {"31 bytes", "https://updates.example/appcast.xml", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
         Failure::invalidPublicKey},
        {"33 bytes", "https://updates.example/appcast.xml", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
         Failure::invalidPublicKey},
        // The last character carries two bits that 32 bytes leave unused:
        // decodable, but not the canonical text.
        {"non-canonical padding bits", "https://updates.example/appcast.xml",
         "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=", Failure::invalidPublicKey},
        {"both invalid: the feed first", "http://updates.example/appcast.xml", "short", Failure::invalidFeed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(c.feed, c.key), c.expected) << c.name;
    }
}

TEST(MacUpdaterConfigurationTest, ReadsTheTwoTextKeysOfInfo) {
    const auto valid = platform::InfoDictionary::parse(
        R"({"SUFeedURL": "https://updates.example/appcast.xml", "SUPublicEDKey": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="})");
    const auto configuration = MacUpdaterConfiguration::make(valid);
    EXPECT_EQ(configuration.feedURL.string(), "https://updates.example/appcast.xml");
    EXPECT_EQ(configuration.publicKey, kKey);

    // A value that is not text counts as absent.
    const auto numberFeed = platform::InfoDictionary::parse(R"({"SUFeedURL": 42, "SUPublicEDKey": "x"})");
    EXPECT_THROW(
        try { (void)MacUpdaterConfiguration::make(numberFeed); } catch (const MacUpdaterConfigurationError& e) {
            EXPECT_EQ(e.code(), Failure::invalidFeed);
            throw;
        },
        MacUpdaterConfigurationError);
    const auto noKey = platform::InfoDictionary::parse(R"({"SUFeedURL": "https://updates.example/a"})");
    EXPECT_THROW(
        try { (void)MacUpdaterConfiguration::make(noKey); } catch (const MacUpdaterConfigurationError& e) {
            EXPECT_EQ(e.code(), Failure::invalidPublicKey);
            throw;
        },
        MacUpdaterConfigurationError);
}

}  // namespace updater_configuration_test
}  // namespace
}  // namespace velthor::app::updates
