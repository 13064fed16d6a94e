#pragma once
// Bare https origins, accepted and refused, shared by the tests of the authority
// parser, of the HTTP client's URLs and of the realm origin check, so that the
// three are seen to agree.

#include <string_view>

namespace velthor::platform::testing {

struct OriginCase {
    std::string_view origin;
    bool accepted;
};

inline constexpr OriginCase originCases[] = {
    {"https://relay.example.com", true},
    {"https://relay.example.com:8443", true},
    {"https://relay.example.com:1", true},
    {"https://relay.example.com:65535", true},
    {"https://relay.example.com.", true},
    {"https://Relay.Example.COM", true},
    {"https://xn--bcher-kva.example", true},
    {"https://a_b.example", true},
    {"https://localhost", true},
    {"https://10.0.0.1:443", true},
    {"https://[::1]", true},
    {"https://[::1]:8443", true},
    {"https://[2001:DB8::1]", true},
    {"https://[::ffff:192.0.2.1]:443", true},
    {"https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example", true},  // 63-byte label
    {"https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example", false},  // 64-byte label
    {"https://relay.example.com:", false},
    {"https://relay.example.com:0", false},
    {"https://relay.example.com:65536", false},
    {"https://relay.example.com:99999", false},
    {"https://relay.example.com:+443", false},
    {"https://relay.example.com:443:443", false},
    {"https://relay.example.com:https", false},
    {"https://a!b", false},
    {"https://a%2Fb", false},
    {"https://a..b", false},
    {"https://.relay.example.com", false},
    {"https://[v1.x]", false},
    {"https://[nonsense]", false},
    {"https://[1.2.3.4]", false},
    {"https://[fe80::1%25eth0]", false},
    {"https://[::1", false},
    {"https://[::1]x", false},
    {"https://[::1]:", false},
    {"https://::1", false},
    {"https://relay.example.com/", false},
    {"https://relay.example.com/v3", false},
    {"https://relay.example.com?x=1", false},
    {"https://relay.example.com?", false},
    {"https://relay.example.com#top", false},
    {"https://user@relay.example.com", false},
    {"https://user:secret@relay.example.com", false},
    {"https://relay example.com", false},
    {"https://bro\xc3\xa9ker.example", false},
    {"https://", false},
    {"https://:443", false},
};

}  // namespace velthor::platform::testing
