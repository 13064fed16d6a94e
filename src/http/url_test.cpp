#include "http/url.hpp"

#include <gtest/gtest.h>

#include "platform/testing/origin_cases.hpp"
#include "platform/url_authority.hpp"

namespace velthor::http {
namespace {

TEST(URLTest, ParsesTheParts) {
    struct Case {
        std::string text;
        std::string host;
        std::uint16_t port;
        std::string target;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"https://broker.example", "broker.example", 443, "/", "https://broker.example/"},
        {"HTTPS://Broker.Example:8443/base/?a=1#frag", "broker.example", 8443, "/base/?a=1",
         "https://broker.example:8443/base/?a=1"},
        {"https://127.0.0.1:9/x%20y", "127.0.0.1", 9, "/x%20y", "https://127.0.0.1:9/x%20y"},
        {"https://[::1]:4433/p", "::1", 4433, "/p", "https://[::1]:4433/p"},
        {"http://example.org?q", "example.org", 80, "/?q", "http://example.org/?q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = URL::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->target(), c.target);
        EXPECT_EQ(url->string(), c.printed);
    }
    EXPECT_TRUE(URL::parse("https://[::1]/")->isIPAddressHost());
    EXPECT_TRUE(URL::parse("https://10.0.0.1/")->isIPAddressHost());
    EXPECT_FALSE(URL::parse("https://localhost/")->isIPAddressHost());
}

TEST(URLTest, RefusesWhatCouldChangeTheRequest) {
    for (const std::string text :
         {"", "broker.example", "ftp://broker.example/", "https://", "https://user@broker.example/",
          "https://broker.example:0/", "https://broker.example:65536/", "https://broker.example:x/",
          "https://broker example/", "https://broker.example/a b", "https://broker.example/\r\nHost: x",
          "https://broker.example/%zz", "https://broker.example/%4", "https://[::1/", "https://[nonsense]/",
          "https://bro\xc3\xa9ker.example/", "https://a..b/", "https://broker.example/<x>"}) {
        EXPECT_FALSE(URL::parse(text)) << text;
    }
}

// An origin the realm check accepts is a URL this client parses, to the same
// host and port; one it refuses for its authority is refused here too.
TEST(URLTest, AgreesWithTheOriginCheck) {
    for (const auto& c : platform::testing::originCases) {
        SCOPED_TRACE(c.origin);
        const auto url = URL::parse(c.origin);
        const bool bareAuthority = c.origin.find_first_of("/?#", std::string_view("https://").size()) ==
                                   std::string_view::npos;
        if (bareAuthority) {
            EXPECT_EQ(url.has_value(), c.accepted);
        }
        if (!c.accepted || !url) continue;
        const auto authority = platform::parseURLAuthority(c.origin.substr(std::string_view("https://").size()));
        ASSERT_TRUE(authority);
        EXPECT_EQ(url->host(), authority->host);
        EXPECT_EQ(url->port(), authority->port.value_or(443));
        EXPECT_EQ(url->target(), "/");
    }
}

TEST(URLTest, AppendingPathKeepsTheBasePathAndQuery) {
    const auto plain = *URL::parse("https://b.example");
    EXPECT_EQ(plain.appendingPath("v3/realms/x/requests").string(), "https://b.example/v3/realms/x/requests");
    const auto based = *URL::parse("https://b.example/base?k=v");
    EXPECT_EQ(based.appendingPath("v3/x").string(), "https://b.example/base/v3/x?k=v");
    const auto slashed = *URL::parse("https://b.example/base/");
    EXPECT_EQ(slashed.appendingPath("/v3").string(), "https://b.example/base/v3");
    EXPECT_EQ(plain.appendingPath("a b?#%").target(), "/a%20b%3F%23%25");
    EXPECT_EQ(based.appendingPath("v3/x").text(), "https://b.example/base/v3/x?k=v");
}

TEST(URLTest, KeepsTheTextItWasParsedFromAndComparesWithoutIt) {
    const std::string written = "HTTPS://Relay.Example/map.json#top";
    const auto shouted = *URL::parse(written);
    const auto plain = *URL::parse("https://relay.example/map.json");
    EXPECT_EQ(shouted.text(), written);
    EXPECT_EQ(plain.text(), "https://relay.example/map.json");
    EXPECT_EQ(shouted.string(), plain.string());
    EXPECT_EQ(shouted, plain);  // the same request
}

}  // namespace
}  // namespace velthor::http
