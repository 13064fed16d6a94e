#include "core/vault/item_fields.hpp"

#include <gtest/gtest.h>

#include "core/vault/test_support.hpp"

namespace velthor::core::vault {
namespace {

using testing::outcome;

// The value a path reads, or the error case.
std::string read(std::string_view path, const NativeValue& details) {
    std::string value;
    const std::string result = outcome([&] { value = std::string(itemFieldValue(path, details).view()); });
    return result == "ok" ? "=" + value : result;
}

TEST(ItemFieldValue, PathsNameFieldsBySectionAndPercentEscapes) {
    const NativeValue details = readNativeValue(R"({
        "fields": [
            {"id": "username", "value": "robot"},
            {"name": "pin", "v": "1234"},
            {"label": "number", "value": 5, "v": "five"},
            {"label": "no text", "value": 5},
            {"designation": "twice", "value": "a"},
            {"n": "twice", "value": "b"},
            {"id": "same", "label": "same", "value": "once"}
        ],
        "sections": [
            {"id": "s1", "title": "Server Info", "fields": [
                {"id": "password", "value": "section secret"},
                {"label": "host name", "value": "db.local"}]},
            {"name": "twin", "fields": []},
            {"title": "twin", "fields": []},
            "not an object",
            {"id": "bare", "fields": {}}
        ],
        "password": "top secret",
        "notesPlain": "some notes"
    })");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"username", "=robot"},
        {"pin", "=1234"},                  // "v" when there is no "value"
        {"number", "=five"},               // a number "value" gives way to a text "v"
        {"no text", "notFound"},
        {"twice", "ambiguousReference"},
        {"same", "=once"},                 // one field named twice counts once
        {"Username", "notFound"},          // exact case
        {"password", "=section secret"},   // sections' fields are candidates too
        {"notesPlain", "=some notes"},     // no field: the details' own member
        {"Server%20Info/password", "=section secret"},
        {"Server Info/password", "=section secret"},
        {"s1/host%20name", "=db.local"},
        {"%75sername", "=robot"},          // an escaped letter
        {"twin/anything", "ambiguousReference"},
        {"nowhere/password", "notFound"},
        {"bare/password", "notFound"},     // the fallback is for one piece only
        {"/username", "notFound"},
        {"", "notFound"},
        {"a/b/c", "invalidResponse"},
        {"%zzname", "invalidResponse"},
        {"user%4", "invalidResponse"},
        {"user%", "invalidResponse"},
        {"%FF", "invalidResponse"},        // not UTF-8 once decoded
        {"s%zz/password", "invalidResponse"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(read(path, details), expected) << path;
    }

    const NativeValue plain = readNativeValue(R"({"fields":[{"id":"username","value":"x"}],"password":"top secret"})");
    EXPECT_EQ(read("password", plain), "=top secret");
    EXPECT_EQ(read("notesPlain", plain), "notFound");
    EXPECT_EQ(read("other", plain), "notFound");
    EXPECT_EQ(read("password", readNativeValue(R"({"password":7})")), "notFound");
    EXPECT_EQ(read("password", readNativeValue("[]")), "notFound");
}

TEST(ItemFields, TopLevelFieldsFirstThenEachSection) {
    const NativeValue details = readNativeValue(
        R"({"sections":[{"fields":[{"id":"c"}]},{"fields":"x"},{"fields":[{"id":"d"}]}],"fields":[{"id":"a"},{"id":"b"}]})");
    std::vector<std::string> ids;
    for (const NativeValue* field : itemFields(details)) {
        ids.push_back(*member(*field, "id").asString());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(SSHKeyItems, OneSSHKeyFieldAnywhereAndItsTwoTexts) {
    const std::string key = R"("a":{"sshKeyAttributes":{"privateKey":"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n","publicKey":"ssh-ed25519 AAAAC3 robot"}})";
    struct Case {
        const char* name;
        std::string details;
        std::string material;   // readSSHMaterial: "ok" or the error
        std::string publicKey;  // readSSHPublicKey
    };
    const std::vector<Case> cases = {
        {"in a section", R"({"sections":[{"fields":[{"k":"sshKey",)" + key + "}]}]}", "ok", "ok"},
        {"top level and section",
         R"({"fields":[{"k":"sshKey",)" + key + R"(}],"sections":[{"fields":[{"t":"sshKey",)" + key + "}]}]}",
         "ambiguousReference", "ambiguousReference"},
        {"k and t on two fields", R"({"fields":[{"k":"sshKey",)" + key + R"(},{"t":"sshKey",)" + key + "}]}",
         "ambiguousReference", "ambiguousReference"},
        {"k and t on one field", R"({"fields":[{"k":"sshKey","t":"sshKey",)" + key + "}]}", "ok", "ok"},
        {"other letter case", R"({"fields":[{"k":"SSHKey",)" + key + "}]}", "notFound", "notFound"},
        {"no attributes", R"({"fields":[{"k":"sshKey","a":{}}]})", "invalidResponse", "invalidResponse"},
        {"public key a number",
         R"({"fields":[{"k":"sshKey","a":{"sshKeyAttributes":{"privateKey":"k","publicKey":5}}}]})",
         "invalidResponse", "invalidResponse"},
        {"no private key", R"({"fields":[{"k":"sshKey","a":{"sshKeyAttributes":{"publicKey":"ssh-ed25519 A"}}}]})",
         "invalidResponse", "ok"},
        {"not an object", "[1]", "notFound", "notFound"},
        {"no fields", R"({"title":"x"})", "notFound", "notFound"},
    };
    for (const auto& c : cases) {
        const NativeValue details = readNativeValue(c.details);
        EXPECT_EQ(outcome([&] { (void)readSSHMaterial(details); }), c.material) << c.name;
        EXPECT_EQ(outcome([&] { (void)readSSHPublicKey(details); }), c.publicKey) << c.name;
    }

    // The texts exactly as stored, trailing newline included.
    const auto material = readSSHMaterial(readNativeValue(R"({"fields":[{"k":"sshKey",)" + key + "}]}"));
    EXPECT_EQ(material.privateKey.view(), "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n");
    EXPECT_EQ(material.publicKey, "ssh-ed25519 AAAAC3 robot");
}

}  // namespace
}  // namespace velthor::core::vault
