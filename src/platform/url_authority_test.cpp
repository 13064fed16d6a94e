/*
 * Runs the authority parser and the https origin check over tables of accepted and refused text.
 * The parser's table compares all three result fields, and the origin cases come partly from a
 * shared table, with the scheme variants listed here.
 */
#include "platform/url_authority.hpp"

#include <gtest/gtest.h>

#include "platform/testing/origin_cases.hpp"

namespace velthor::platform {
namespace {

TEST(URLAuthority, ReadsHostAndPort) {
    struct Case {
        std::string_view text;
        std::string_view host;
        std::optional<std::uint16_t> port;
        bool bracketed;
    };
    const Case cases[] = {
        {"relay.example.com", "relay.example.com", std::nullopt, false},
        {"Relay.Example.COM:8443", "relay.example.com", 8443, false},
        {"10.0.0.1:00443", "10.0.0.1", 443, false},
        {"[::1]", "::1", std::nullopt, true},
        {"[2001:DB8::A]:9", "2001:db8::a", 9, true},
    };
    for (const Case& c : cases) {
        const auto authority = parseURLAuthority(c.text);
        ASSERT_TRUE(authority) << c.text;
        EXPECT_EQ(authority->host, c.host) << c.text;
        EXPECT_EQ(authority->port, c.port) << c.text;
        EXPECT_EQ(authority->bracketed, c.bracketed) << c.text;
    }
    // Dots at 63, 127 and 191 make labels of 63, 63, 63 and 61 bytes, 253 in all, so both limits
    // are met exactly.
    EXPECT_TRUE(parseURLAuthority(std::string(253, 'a').replace(63, 1, ".").replace(127, 1, ".").replace(191, 1, ".")));
    // The last label grows to 62 bytes, still within the label limit, so only the total length can
    // cause the refusal.
    EXPECT_FALSE(parseURLAuthority(std::string(254, 'a').replace(63, 1, ".").replace(127, 1, ".").replace(191, 1, ".")))
        << "a host above 253 bytes";
}

TEST(URLAuthority, BareHTTPSOrigins) {
    for (const auto& c : testing::originCases) EXPECT_EQ(isHTTPSOrigin(c.origin), c.accepted) << c.origin;
    for (const std::string_view origin : {"http://relay.example.com", "HTTPS://relay.example.com",
                                          "Https://relay.example.com", "https:relay.example.com",
                                          " https://relay.example.com", ""})
        EXPECT_FALSE(isHTTPSOrigin(origin)) << "only the lower-case https prefix: " << origin;
}

}  // namespace
}  // namespace velthor::platform
