#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "core/ssh/native_ssh.hpp"
#include "core/ssh/ssh_core_values.hpp"
#include "core/ssh/ssh_leases.hpp"
#include "base/base64.hpp"
#include "schema/failures.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::ssh {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(SSHCoreValues, ConfigurationLoadsOnlyWhatDecodes) {
    EXPECT_TRUE(loadSSHCoreConfiguration(bytesOf(R"({"enabled":true,"other":1})")).enabled);
    EXPECT_FALSE(loadSSHCoreConfiguration(bytesOf(R"({"enabled":false})")).enabled);
    for (const char* stored : {"{}", "[]", "", "{\"enabled\":\"true\"}", "{\"enabled\":1}"}) {
        EXPECT_FALSE(loadSSHCoreConfiguration(bytesOf(stored)).enabled) << stored;
    }
    EXPECT_FALSE(loadSSHCoreConfiguration(std::nullopt).enabled);
    EXPECT_EQ(schema::encodeJsonText(SSHCoreConfiguration{.enabled = true}), R"({"enabled":true})");
}

TEST(SSHCoreValues, IdentityJSONKeepsAnEmptyComment) {
    const SSHCoreIdentity identity{.blob = {0, 1, 0xFF}, .format = "ssh-ed25519", .comment = ""};
    const std::string json = schema::encodeJsonText(identity);
    EXPECT_EQ(nlohmann::json::parse(json), nlohmann::json::parse(R"({"blob":"AAH/","format":"ssh-ed25519","comment":""})"));
    EXPECT_EQ(schema::decodeJsonText<SSHCoreIdentity>(json), identity);
    EXPECT_THROW(schema::decodeJsonText<SSHCoreIdentity>(R"({"blob":"AAH/","format":"ssh-ed25519"})"),
                 schema::JsonDecodingError);
}

TEST(SSHCoreValues, PublicKeyTextRule) {
    struct Case {
        std::string text;
        std::optional<std::string> format;  // absent: no identity
    };
    const Case cases[] = {
        {"ssh-ed25519 AAEC", "ssh-ed25519"},
        {"ssh-ed25519    AAEC   trailing comment words", "ssh-ed25519"},
        {"  ssh-rsa AAEC  ", "ssh-rsa"},
        {"ssh-ed25519", std::nullopt},
        {"ssh-ed25519   ", std::nullopt},
        {"", std::nullopt},
        {"ssh-ed25519\tAAEC", std::nullopt},  // only U+0020 separates
        {"ssh-ed25519 AAE", std::nullopt},    // unpadded
        {"ssh-ed25519 AA-_", std::nullopt},   // url-safe alphabet
        {"ssh-ed25519 AA==", "ssh-ed25519"},
    };
    for (const Case& c : cases) {
        const auto identity = sshIdentityFromPublicKeyText(c.text, "label");
        ASSERT_EQ(identity.has_value(), c.format.has_value()) << c.text;
        if (identity) {
            EXPECT_EQ(identity->format, *c.format) << c.text;
            EXPECT_EQ(identity->comment, "label");
        }
    }
    EXPECT_EQ(sshIdentityFromPublicKeyText("ssh-ed25519 AAEC x", "")->blob, (Bytes{0, 1, 2}));
}

TEST(SSHCoreValues, MonotonicClockStartsNearZeroAndNeverGoesBack) {
    const double first = SSHCoreMonotonicClock::now();
    EXPECT_LT(first, 1.0);
    double previous = first;
    for (int i = 0; i < 1000; ++i) {
        const double next = SSHCoreMonotonicClock::now();
        EXPECT_GE(next, previous);
        previous = next;
    }
}

TEST(SSHCoreValues, AgentSetupSocketPaths) {
    const std::filesystem::path agent = "/run/user/1000/velthor/keyporter";
    EXPECT_EQ(sshAgentSetupDirectory("/run/user/1000/velthor"), agent);
    const std::string longest = agent.string() + "/" + std::string(107 - agent.string().size() - 1, 'a');
    ASSERT_EQ(longest.size(), 107U);
    struct Case {
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {agent.string() + "/setup-1.sock", true},
        {agent.string() + "/nested/setup.sock", true},
        {longest, true},
        {longest + "a", false},  // 108 bytes leave no room for the terminator
        {agent.string(), false},
        {agent.string() + "/", false},
        {agent.string() + "/../core.sock", false},
        {agent.string() + "/./setup.sock", false},
        {agent.string() + "//setup.sock", false},
        {agent.string() + "/setup.sock/", false},
        {agent.string() + "x/setup.sock", false},
        {"/run/user/1000/velthor/me.qlx.velthor.core.sock", false},
        {"relative/keyporter/setup.sock", false},
        {agent.string() + std::string("/setup\0.sock", 12), false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isAgentSetupSocketPath(c.path, agent), c.accepted) << c.path;
    }
}

// --- Native calls ---

TEST(NativeSSHCall, MessagesCarryExactlyTheirMembers) {
    const Bytes key = bytesOf("-----BEGIN OPENSSH PRIVATE KEY-----\n/+/+\n");
    const Bytes publicKey{1, 2, 3};
    const Bytes payload{0xFB, 0xFF};
    const Bytes signature{9};
    const NativeSSHCall sign{.op = NativeSSHOperation::sign, .privateKey = key, .publicKey = publicKey,
                             .payload = payload, .flags = 4, .signature = std::nullopt};
    NativeSSHCall check = sign;
    check.op = NativeSSHOperation::checkKey;
    const NativeSSHCall verify{.op = NativeSSHOperation::verify, .privateKey = std::nullopt, .publicKey = publicKey,
                               .payload = payload, .flags = 4294967295U, .signature = signature};
    const auto parse = [](const NativeSSHCall& call) {
        const SecretBytes encoded = encodeNativeSSHCall(call);
        return nlohmann::json::parse(encoded.view());
    };
    EXPECT_EQ(parse(sign), nlohmann::json({{"op", "sign"},
                                          {"privateKey", base::encodeBase64(key)},
                                          {"publicKey", "AQID"},
                                          {"payload", "+/8="},
                                          {"flags", 4}}));
    EXPECT_EQ(parse(check)["op"], "check_key");
    EXPECT_FALSE(parse(check).contains("signature"));
    EXPECT_EQ(parse(verify), nlohmann::json({{"op", "verify"},
                                            {"publicKey", "AQID"},
                                            {"payload", "+/8="},
                                            {"flags", 4294967295U},
                                            {"signature", "CQ=="}}));
    const NativeSSHCall empty{.op = NativeSSHOperation::sign, .privateKey = Bytes{}, .publicKey = {}, .payload = {},
                              .flags = 0, .signature = std::nullopt};
    EXPECT_EQ(encodeNativeSSHCall(empty).view(), R"({"op":"sign","privateKey":"","publicKey":"","payload":"","flags":0})");
}

TEST(NativeSSHCall, UnavailableUntilInstalledAndACallKeepsItsCopy) {
    RealmNativeCryptoProvider provider;
    const NativeSSHCall call{.op = NativeSSHOperation::verify, .privateKey = std::nullopt, .publicKey = {},
                             .payload = {}, .flags = 0, .signature = Bytes{}};
    EXPECT_THROW(provider.callSSH(call), schema::RealmRequestError);
    EXPECT_THROW(provider.srp()(Bytes{}), schema::RealmRequestError);

    // The function replaces the pair while it runs (the lock is not held) and
    // still answers as itself.
    std::string seen;
    const NativeFunction second = [](ByteView) { return SecretBytes(std::string_view("second")); };
    provider.install({.srp = unavailableNativeFunction, .ssh = [&](ByteView request) {
                          seen.assign(request.begin(), request.end());
                          provider.install({.srp = unavailableNativeFunction, .ssh = second});
                          return SecretBytes(std::string_view("first"));
                      }});
    EXPECT_EQ(provider.callSSH(call).view(), "first");
    EXPECT_EQ(seen, R"({"op":"verify","publicKey":"","payload":"","flags":0,"signature":""})");
    EXPECT_EQ(provider.callSSH(call).view(), "second");
}

TEST(NativeSSHCall, BridgeRefusesWhatTheArchiveRefuses) {
    EXPECT_THROW(cryptoBridgeSSH(bytesOf(R"({"op":"nope","publicKey":"","payload":"","flags":0})")),
                 schema::RealmRequestError);
    EXPECT_THROW(cryptoBridgeSSH(bytesOf("not json")), schema::RealmRequestError);
}

// --- The lease table ---

using TimePoint = MacRealmSSHLeases::TimePoint;

LeaseKey leaseKey(std::optional<std::string> binding, std::int64_t generation = 0, Bytes publicKey = {7}) {
    std::optional<RealmItemSource> source;
    if (binding) {
        source = RealmItemSource{.vault = "v", .item = "i"};
    }
    return LeaseKey{.publicKey = std::move(publicKey), .bindingID = std::move(binding), .source = std::move(source),
                    .generation = generation};
}

TEST(SSHLeases, TableRules) {
    MacRealmSSHLeases table;
    table.invalidateAll();
    EXPECT_EQ(table.version(), 1);  // also on an empty table

    const TimePoint deadline{std::chrono::seconds(100)};
    table.store(leaseKey("A", 1), SecretBytes(std::string_view("k1")), deadline, {});
    table.store(leaseKey(std::nullopt, 1), SecretBytes(std::string_view("k2")), deadline, {});
    table.store(leaseKey("A", 0), SecretBytes(std::string_view("k3")), deadline, {});
    table.store(leaseKey("A", 1, {8}), SecretBytes(std::string_view("k4")), deadline, {});
    EXPECT_EQ(table.size(), 4U);

    // Usable strictly before the deadline, under exactly its key.
    EXPECT_NE(table.usable(leaseKey("A", 1), deadline - std::chrono::nanoseconds(1)), nullptr);
    EXPECT_EQ(table.usable(leaseKey("A", 1), deadline), nullptr);
    EXPECT_EQ(table.usable(leaseKey("B", 1), TimePoint{}), nullptr);
    EXPECT_EQ(table.usable(leaseKey("A", 2), TimePoint{}), nullptr);

    // Expiry only with the stored deadline.
    EXPECT_FALSE(table.expire(leaseKey("A", 1), deadline + std::chrono::seconds(1)));
    EXPECT_EQ(table.size(), 4U);

    // Revocation: same vault, item, generation and key only.
    RealmSSHSource source{.scope = {.vault = "v", .item = "i", .field = "private_key"},
                          .identity = {.blob = {7}, .format = "f", .comment = ""},
                          .generation = 1};
    table.revoke(source);
    EXPECT_EQ(table.size(), 3U);
    EXPECT_EQ(table.usable(leaseKey("A", 1), TimePoint{}), nullptr);
    EXPECT_NE(table.usable(leaseKey("A", 0), TimePoint{}), nullptr);
    EXPECT_NE(table.usable(leaseKey("A", 1, {8}), TimePoint{}), nullptr);

    // Retirement by binding id never touches a lease without a binding.
    table.retire("B");
    EXPECT_EQ(table.size(), 3U);
    table.retire("A");
    EXPECT_EQ(table.size(), 1U);
    EXPECT_NE(table.usable(leaseKey(std::nullopt, 1), TimePoint{}), nullptr);

    EXPECT_TRUE(table.expire(leaseKey(std::nullopt, 1), deadline));
    EXPECT_EQ(table.size(), 0U);
    EXPECT_EQ(table.version(), 1);
}

}  // namespace
}  // namespace velthor::core::ssh
