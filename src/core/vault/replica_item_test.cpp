/*
 * Pins the two JSON forms of an item byte by byte, then checks the rules for reading the stored
 * form back and the field and key reads on the details. The exact bytes matter because a change in
 * member order, escaping or spelling would still parse as JSON and slip past a looser comparison.
 * A shared sample item feeds most of the tests, and small variations of it or of a JSON text cover
 * the edge cases.
 */
#include "core/vault/replica_item.hpp"

#include <gtest/gtest.h>

#include "core/vault/test_support.hpp"

namespace velthor::core::vault {
namespace {

using testing::outcome;

// Built to exercise the writers: members out of sorted order, an upper-case key, an escaped é,
// slashes in values and an array whose order must survive. updatedAt stays unset, so the output
// has to leave it out while createdAt is written.
ReplicaItem webLogin() {
    ReplicaItem item;
    item.id = "abcdefghijklmnopqrstuvwxyz";
    item.names = {"Web Login", "login"};
    item.createdAt = "2024-05-01T10:00:00Z";
    item.details = readNativeValue(R"({"notesPlain":"caf\u00e9","fields":[{"value":"p/w","id":"password"}]})");
    item.favorite = true;
    item.overview = readNativeValue(R"({"url":"https://example.com/a","title":"Web Login","Tags":["b","a"]})");
    item.state = "archived";
    item.templateID = "001";
    item.version = 7;
    return item;
}

std::string text(const SecretBytes& bytes) {
    return std::string(bytes.view());
}

// Written by hand from the item JSON rules: keys sorted at every level
// (byte order, so "Tags" before "title"), "/" escaped, UTF-8 as is, "names"
// left out, "templateId" with a small d, "trashed" from the state.
TEST(ItemJSON, GoldenBytes) {
    EXPECT_EQ(text(itemJSON(webLogin())),
              "{\"createdAt\":\"2024-05-01T10:00:00Z\","
              "\"details\":{\"fields\":[{\"id\":\"password\",\"value\":\"p\\/w\"}],\"notesPlain\":\"caf\xc3\xa9\"},"
              "\"favorite\":true,\"id\":\"abcdefghijklmnopqrstuvwxyz\","
              "\"overview\":{\"Tags\":[\"b\",\"a\"],\"title\":\"Web Login\",\"url\":\"https:\\/\\/example.com\\/a\"},"
              "\"state\":\"archived\",\"templateId\":\"001\",\"trashed\":true,\"version\":7}");

    // The opposite corner of the first item: no createdAt but an updatedAt, empty details, a null
    // overview and a negative version. The null overview is still written, unlike an absent date,
    // which disappears.
    ReplicaItem active;
    active.id = "0123456789abcdefghijklmnop";
    active.details = NativeValue(NativeValue::Object{});
    active.overview = NativeValue(nullptr);
    active.templateID = "114";
    active.updatedAt = "later";
    active.version = -1;
    EXPECT_EQ(text(itemJSON(active)),
              "{\"details\":{},\"favorite\":false,\"id\":\"0123456789abcdefghijklmnop\",\"overview\":null,"
              "\"state\":\"active\",\"templateId\":\"114\",\"trashed\":false,\"updatedAt\":\"later\",\"version\":-1}");
    active.updatedAt.reset();
    active.state = "pending";  // any state but "archived" is not trashed
    EXPECT_EQ(text(itemJSON(active)),
              "{\"details\":{},\"favorite\":false,\"id\":\"0123456789abcdefghijklmnop\",\"overview\":null,"
              "\"state\":\"pending\",\"templateId\":\"114\",\"trashed\":false,\"version\":-1}");
}

// The stored payload is written by the platform encoder's defaults: no white
// space and every "/" as a backslash and a slash, in names and values alike.
TEST(ReplicaItemStoredForm, GoldenBytesEscapeEverySolidus) {
    ReplicaItem item;
    item.id = "abcdefghijklmnopqrstuvwxyz";
    item.names = {"Home/Work", "login"};
    item.details = readNativeValue(R"({"a/b":"c/d"})");
    item.overview = readNativeValue(R"({"title":"Home/Work"})");
    item.state = "active";
    item.templateID = "001";
    item.version = 2;
    const std::string stored = text(writeStoredReplicaItem(item));
    EXPECT_EQ(stored,
              "{\"details\":{\"a\\/b\":\"c\\/d\"},\"favorite\":false,\"id\":\"abcdefghijklmnopqrstuvwxyz\","
              "\"names\":[\"Home\\/Work\",\"login\"],\"overview\":{\"title\":\"Home\\/Work\"},"
              "\"state\":\"active\",\"templateID\":\"001\",\"version\":2}");
    // Equality covers all members, so this also shows that the escaped slashes are read back as
    // plain ones.
    EXPECT_EQ(readStoredReplicaItem(stored), item);
}

TEST(ReplicaItemStoredForm, RoundTripsAndReadsByItsRules) {
    const ReplicaItem item = webLogin();
    const std::string stored = text(writeStoredReplicaItem(item));
    // The two forms differ in one letter of this member. The stored form must not contain the
    // spelling of the item JSON, or reading it back would miss a required member.
    EXPECT_NE(stored.find("\"templateID\":\"001\""), std::string::npos);
    EXPECT_EQ(stored.find("templateId"), std::string::npos);
    EXPECT_EQ(readStoredReplicaItem(stored), item);

    // Holds the required members without the outer braces, so that a case can append further
    // members before closing the object. Cases that need a required member missing or of a wrong
    // type spell out the whole text instead.
    const std::string base =
        R"("id":"abcdefghijklmnopqrstuvwxyz","names":["a"],"details":{},"favorite":false,"overview":{},)"
        R"("state":"active","templateID":"001","version":1)";
    struct Case {
        const char* name;
        std::string json;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"dates left out", "{" + base + "}", "ok"},
        {"dates null", "{" + base + R"(,"createdAt":null,"updatedAt":null})", "ok"},
        {"names missing", R"({"id":"abcdefghijklmnopqrstuvwxyz","details":{},"favorite":false,"overview":{},)"
                          R"("state":"active","templateID":"001","version":1})",
         "json"},
        {"names not texts", R"({"id":"abcdefghijklmnopqrstuvwxyz","names":[1],"details":{},"favorite":false,)"
                            R"("overview":{},"state":"active","templateID":"001","version":1})",
         "json"},
        {"a fraction in details", R"({"id":"abcdefghijklmnopqrstuvwxyz","names":[],"details":{"x":1.5},)"
                                  R"("favorite":false,"overview":{},"state":"active","templateID":"001","version":1})",
         "json"},
        {"createdAt a number", "{" + base + R"(,"createdAt":5})", "json"},
        {"version a text", R"({"id":"abcdefghijklmnopqrstuvwxyz","names":[],"details":{},"favorite":false,)"
                           R"("overview":{},"state":"active","templateID":"001","version":"1"})",
         "json"},
        {"not an object", "[]", "json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { (void)readStoredReplicaItem(c.json); }), c.expected) << c.name;
    }
    // A null date and a missing one both read as no value: createdAt is null here and updatedAt is
    // not there at all.
    const ReplicaItem read = readStoredReplicaItem("{" + base + R"(,"createdAt":null})");
    EXPECT_FALSE(read.createdAt);
    EXPECT_FALSE(read.updatedAt);
    EXPECT_TRUE(read.isActive());
}

TEST(ReplicaItemReads, FieldsAndSSHKeysOfTheStoredDetails) {
    ReplicaItem item = webLogin();
    EXPECT_EQ(text(fieldValue(item, "password")), "p/w");
    // A path of three parts is refused for its form, whereas the login's details are well formed
    // but hold no key, which gives notFound on the next line.
    EXPECT_EQ(outcome([&] { (void)fieldValue(item, "a/b/c"); }), "invalidResponse");
    EXPECT_EQ(outcome([&] { (void)sshMaterial(item); }), "notFound");

    const NativeValue key = readNativeValue(
        R"({"fields":[{"t":"sshKey","a":{"sshKeyAttributes":{"privateKey":"PRIVATE","publicKey":"ssh-ed25519 AAAA"}}}]})");
    item.details = key;
    EXPECT_FALSE(sshPublicKey(item));  // template "001": not read
    // sshMaterial does not look at the template, so it finds the key although the item still says
    // "001". Only sshPublicKey needs "114", and it returns the same key once the template is
    // changed.
    EXPECT_EQ(sshMaterial(item).publicKey, "ssh-ed25519 AAAA");
    item.templateID = "114";
    EXPECT_EQ(sshPublicKey(item), "ssh-ed25519 AAAA");
    // The template still says "114", so the lookup does run here and its error is turned into no
    // value.
    item.details = readNativeValue(R"({"fields":[]})");
    EXPECT_FALSE(sshPublicKey(item));  // no key field: none, never a failure
}

}  // namespace
}  // namespace velthor::core::vault
