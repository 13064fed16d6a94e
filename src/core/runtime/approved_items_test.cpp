// Item resolution for an approval and the approved-item reply, read through a
// vault access over the in-memory replica.

#include <gtest/gtest.h>

#include "core/runtime/approved_items.hpp"
#include "core/runtime/testing/json_probe.hpp"
#include "core/runtime/testing/vault_access_harness.hpp"

namespace velthor::core::runtime {
namespace {

using schema::RealmAccess;
using schema::RealmItemSelection;
using schema::RealmPermission;
using schema::RealmResolvedAccess;
using testing::identifier;
using testing::jsonAt;
using testing::jsonKind;

// Runs both steps against one in-memory replica with two vaults. The helpers turn a finished task
// into text, either "ok" or the reply on success and the error's name on failure, so a test can
// compare any outcome with one string.
class ApprovedItemsTest : public testing::VaultAccessHarness {
protected:
    ApprovedItemsTest() {
        // The details probe the JSON rewriting: a real boolean, digits kept as a string, and 2^53
        // + 1, the first positive integer that binary64 cannot hold.
        replica->put(vault, {testing::replicaItem('a', {"Login", "Alias"},
                                                  R"({"flag":true,"pin":"1234","big":9007199254740993,"n":[1,2]})"),
                             testing::replicaItem('b', {"Server"})});
        // A second item titled "Login" in another vault, so a test can tell whether the selection
        // or the request's own vault decided the read.
        replica->put(schema::VaultSummary{identifier('w'), "Work", std::nullopt}, {testing::replicaItem('c', {"Login"})});
    }

    std::string resolve(std::vector<RealmAccess> accesses, std::vector<RealmItemSelection> selections,
                        std::vector<RealmResolvedAccess>* out = nullptr) {
        auto task = start(resolveItemAccess(std::move(accesses), std::move(selections), access));
        std::vector<RealmResolvedAccess> list;
        const std::string result = outcome(task, list);
        // Filled whatever the outcome, so callers that look at the list first assert that the
        // result is "ok".
        if (out) {
            *out = std::move(list);
        }
        return result;
    }
    std::string read(std::vector<RealmResolvedAccess> resolved) {
        auto task = start(readApprovedItems(std::move(resolved), access));
        core::approval::RealmProtectedResult reply;
        const std::string result = outcome(task, reply);
        // An error name is returned in place of the JSON; the kind is checked only for a reply
        // that arrived.
        if (result != "ok") {
            return result;
        }
        EXPECT_EQ(reply.kind, identity::RealmResultKind::items);
        return std::string(reply.bytes.view());
    }

    // The permission is fixed because readApprovedItems does not look at it. The ids are built
    // from single letters, while the requested texts are free and are only echoed in the reply.
    RealmResolvedAccess resolved(char item, std::string requestedItem, std::string requestedVault = "Personal",
                                 char vaultID = 'v') {
        return RealmResolvedAccess{identifier(item), RealmPermission::read, std::move(requestedItem),
                                   std::move(requestedVault), identifier(vaultID)};
    }
};

TEST_F(ApprovedItemsTest, ResolutionPinsEachAccessInOrder) {
    // Written in lower case, and the server's vault given by id, to show that both kinds of
    // reference resolve while the requested texts come back exactly as written.
    const RealmAccess login{"login", RealmPermission::read, "personal"};
    const RealmAccess server{"Server", RealmPermission::write, identifier('v')};
    std::vector<RealmResolvedAccess> out;
    ASSERT_EQ(resolve({login, server, login}, {}, &out), "ok");
    EXPECT_EQ(out, (std::vector<RealmResolvedAccess>{
                       {identifier('a'), RealmPermission::read, "login", "personal", identifier('v')},
                       {identifier('b'), RealmPermission::write, "Server", identifier('v'), identifier('v')},
                       {identifier('a'), RealmPermission::read, "login", "personal", identifier('v')},
                   }));
    // Resolution has no cache: the repeated login is read again, which makes three reads for three
    // accesses.
    EXPECT_EQ(replica->itemReads(), 3);

    // A selection applies to every equal access of the request.
    const RealmItemSelection work{login, identifier('c'), identifier('w')};
    ASSERT_EQ(resolve({login, server, login}, {work}, &out), "ok");
    EXPECT_EQ(out[0].vault, identifier('w'));
    EXPECT_EQ(out[2].item, identifier('c'));
    // No selection names the server access, so its own references are still the ones read.
    EXPECT_EQ(out[1].item, identifier('b'));

    ASSERT_EQ(resolve({}, {}, &out), "ok");
    EXPECT_TRUE(out.empty());
}

TEST_F(ApprovedItemsTest, ResolutionRefusals) {
    const RealmAccess login{"Login", RealmPermission::read, "Personal"};
    // Differs from login in the permission alone, which is enough to make it a different access.
    const RealmAccess writeLogin{"Login", RealmPermission::write, "Personal"};
    const struct {
        const char* what;
        std::vector<RealmAccess> accesses;
        std::vector<RealmItemSelection> selections;
        std::string expected;
        // Item reads the case may cost. 0 means the selections were refused before reading; 1
        // means the read succeeded but its ids did not confirm the selection, as with item
        // "login", which comes back under the id of 'a'; 2 means notFound, a refresh and one more
        // try.
        int reads;
    } cases[] = {
        {"two selections for one access, same item", {login},
         {{login, identifier('a'), identifier('v')}, {login, identifier('a'), identifier('v')}}, "invalidToken(protocol)", 0},
        {"a selection differing only in permission", {login}, {{writeLogin, identifier('a'), identifier('v')}},
         "invalidToken(protocol)", 0},
        {"a selection the read resolves to another id", {login}, {{login, "login", identifier('v')}},
         "invalidToken(protocol)", 1},
        {"a selection in another vault", {login}, {{login, identifier('a'), "personal"}}, "invalidToken(protocol)", 1},
        {"a missing item after one refresh", {{"Nothing", RealmPermission::read, "Personal"}}, {}, "notFound", 2},
        {"an ambiguous vault name passes unchanged", {{"Login", RealmPermission::read, "nowhere"}}, {}, "notFound", 2},
    };
    for (const auto& c : cases) {
        // The cases share one replica whose counter keeps growing, so each is measured as a
        // difference.
        const int before = replica->itemReads();
        EXPECT_EQ(resolve(c.accesses, c.selections), c.expected) << c.what;
        EXPECT_EQ(replica->itemReads() - before, c.reads) << c.what;
    }
}

TEST_F(ApprovedItemsTest, ReplyListsEachResolvedAccessAndReadsEachItemOnce) {
    EXPECT_EQ(read({}), "[]");
    EXPECT_EQ(replica->itemReads(), 0);

    // The first and third entries share a vault and item pair. The third is served from the cache,
    // giving two reads for three elements, yet it keeps its own requested texts.
    const std::string json = read({resolved('a', "Login"), resolved('b', "Server"), resolved('a', "Alias", "vault-ref")});
    EXPECT_EQ(replica->itemReads(), 2);
    ASSERT_EQ(testing::jsonSize(json, ""), 3U);
    EXPECT_EQ(jsonAt(json, "/0/requested"), R"({"item":"Login","vault":"Personal"})");
    EXPECT_EQ(jsonAt(json, "/2/requested"), R"({"item":"Alias","vault":"vault-ref"})");
    EXPECT_EQ(jsonAt(json, "/0/vault"), R"({"id":")" + identifier('v') + R"(","name":"Personal"})");
    EXPECT_EQ(jsonAt(json, "/0/item"), jsonAt(json, "/2/item"));
    EXPECT_EQ(jsonAt(json, "/1/item/id"), '"' + identifier('b') + '"');

    // The kind is checked as well as the text because a boolean must not turn into a number, nor a
    // string of digits lose its quotes.
    EXPECT_EQ(jsonKind(json, "/0/item/details/flag"), "boolean");
    EXPECT_EQ(jsonKind(json, "/0/item/details/pin"), "string");
    EXPECT_EQ(jsonAt(json, "/0/item/details/big"), "9007199254740992");  // ...993 read as binary64
    EXPECT_EQ(jsonAt(json, "/0/item/details/n"), "[1,2]");
    EXPECT_EQ(jsonKind(json, "/0/item/trashed"), "boolean");
    // No text used here contains a blank, so finding none shows that the array is written
    // compactly.
    EXPECT_EQ(json.find(' '), std::string::npos);
}

TEST_F(ApprovedItemsTest, AReadOfAnotherVaultOrItemIsRefused) {
    RealmResolvedAccess byName = resolved('a', "Login");
    // The reference finds the vault, but the read reports its id, which is not the text
    // "personal". Entries given to readApprovedItems must already hold ids.
    byName.vault = "personal";  // found, but under the vault's id
    EXPECT_EQ(read({byName}), "invalidToken(protocol)");
    RealmResolvedAccess itemByName = resolved('a', "Login");
    itemByName.item = "login";
    EXPECT_EQ(read({itemByName}), "invalidToken(protocol)");
    // The id has the right form but no such item exists, so the read's own error passes through in
    // place of invalidToken.
    EXPECT_EQ(read({resolved('z', "Gone")}), "notFound");
}

TEST(RewriteItemJSON, KeepsEveryJSONKindAndFailsOnText) {
    const auto rewritten = [](std::string_view text) {
        return std::string(rewriteItemJSON(base::asBytes(text)).view());
    };
    // 1.0 loses its fraction. 1e300 is also a whole number but lies beyond the signed 64-bit
    // range, so it stays floating and is printed with an exponent.
    EXPECT_EQ(rewritten(R"({"b":true,"n":null,"s":"12","x":1.0,"y":-3,"z":1e300})"),
              R"({"b":true,"n":null,"s":"12","x":1,"y":-3,"z":1e+300})");
    // An object cut off after its brace fails in the parser, before makePlain runs.
    EXPECT_THROW(rewritten("{"), schema::JsonDecodingError);
}

}  // namespace
}  // namespace velthor::core::runtime
