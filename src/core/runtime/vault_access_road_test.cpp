// The approval road of an access request on the real pieces: the real
// 1Password reader against the server stand-in over loopback TLS fills the
// replica through the realm vault access, then an approved access is resolved
// and read into the reply; and again for an item added on the server after
// the last sync (one refresh, one retry).
//
// makeSource opens the encrypted replica of the token (SQLCipher, keyed from
// the storage key in the secret store), as a session does.

#include <gtest/gtest.h>

#include "core/vault/fake_server_test_support.hpp"
#include "core/runtime/approved_items.hpp"
#include "core/runtime/encrypted_vault_replica.hpp"
#include "core/runtime/testing/json_probe.hpp"
#include "core/store/test_support.hpp"
#include "platform/secret_store.hpp"

namespace velthor::core::runtime {
namespace {

using core::vault::testing::vaultID;
using velthor::testing::FakeVault;
using velthor::testing::FakeVaultAccess;
using velthor::testing::FakeVaultItem;
using testing::jsonAt;

const core::store::testing::TemporaryRootRemoval roadReplicaRootRemoval;

const std::string kLogin = "loginloginloginloginlogin1";
const std::string kAdded = "addedaddedaddedaddedadded1";

FakeVault::Options roadOptions() {
    FakeVault::Options options;
    options.deviceRegistered = true;
    const std::vector<FakeVaultAccess> access{FakeVaultAccess{.acl = 0x20, .keyset = 0}};
    FakeVaultItem login{.uuid = kLogin,
                        .overviewJSON = R"({"title":"Login"})",
                        .detailsJSON = R"({"fields":[{"id":"password","value":"pw","enabled":true}]})"};
    options.vaults = {{vaultID('a'), "Personal", access, {login}}};
    return options;
}

// Resolves one access of a request and reads it into the approved-item reply.
asio::awaitable<core::approval::RealmProtectedResult> approveAccess(schema::RealmAccess request,
                                                          std::shared_ptr<RealmVaultAccess> access) {
    std::vector<schema::RealmAccess> accesses{std::move(request)};
    std::vector<schema::RealmItemSelection> noSelections;
    auto resolved = co_await resolveItemAccess(std::move(accesses), std::move(noSelections), access);
    co_return co_await readApprovedItems(std::move(resolved), access);
}

class VaultAccessRoadTest : public core::vault::testing::FakeServerTest {
protected:
    VaultAccessRoadTest() : FakeServerTest(roadOptions()) {
        auto loadToken = [this]() -> asio::awaitable<SecretBytes> { co_return SecretBytes(std::string_view(vault.token())); };
        auto makeSource = [this](const SecretBytes& token) {
            replica = EncryptedVaultReplica::open(applicationSupport, keychain, "road realm", "road device key", token);
            VaultSource source = makeReplicaSource(makeReader(), replica);
            source.readItem = [this, read = source.readItem](std::string vaultRef,
                                                             std::string itemRef) -> asio::awaitable<ReplicaItemRead> {
                ++itemReads;
                co_return co_await read(std::move(vaultRef), std::move(itemRef));
            };
            return source;
        };
        access = RealmVaultAccess::make(context.get_executor(),
                                        {.loadToken = loadToken, .makeSource = makeSource, .didRefresh = [this] { ++refreshes; }});
    }
    ~VaultAccessRoadTest() override {
        run(access->close());
    }

    // The approved-item array (JSON text) for one access of the request.
    std::string approve(schema::RealmAccess request) {
        const core::approval::RealmProtectedResult reply = run(approveAccess(std::move(request), access));
        EXPECT_EQ(reply.kind, identity::RealmResultKind::items);
        return std::string(reply.bytes.view());
    }

    const std::filesystem::path applicationSupport = core::store::testing::freshDirectory("road");
    platform::InMemorySecretStore keychain;
    std::shared_ptr<EncryptedVaultReplica> replica;
    std::shared_ptr<RealmVaultAccess> access;
    int refreshes = 0;  // the source's refreshes, as the access announces them
    int itemReads = 0;
};

TEST_F(VaultAccessRoadTest, SyncedReplicaAnswersAnApprovedAccess) {
    const auto synced = run(access->sync());
    ASSERT_TRUE(synced.snapshot());
    ASSERT_EQ(synced.snapshot()->vaults.size(), 1U);
    EXPECT_EQ(synced.snapshot()->vaults[0].itemCount, 1);
    EXPECT_EQ(refreshes, 1);

    const auto items = approve({"login", schema::RealmPermission::read, "personal"});
    ASSERT_EQ(testing::jsonSize(items, ""), 1U);
    EXPECT_EQ(jsonAt(items, "/0/item/id"), '"' + kLogin + '"');
    EXPECT_EQ(jsonAt(items, "/0/item/details/fields/0/value"), R"("pw")");
    EXPECT_EQ(jsonAt(items, "/0/requested"), R"({"item":"login","vault":"personal"})");
    EXPECT_EQ(jsonAt(items, "/0/vault"), R"({"id":")" + vaultID('a') + R"(","name":"Personal"})");
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(itemReads, 2);  // one to resolve, one to read
    EXPECT_EQ(signIns(), 1U);
    // One encrypted database (with its write-ahead log) holds the replica.
    int databases = 0;
    for (const auto& entry : std::filesystem::directory_iterator(applicationSupport / "encrypted-replicas")) {
        databases += entry.path().extension() == ".sqlite" ? 1 : 0;
    }
    EXPECT_EQ(databases, 1);
}

TEST_F(VaultAccessRoadTest, AnItemAddedAfterTheLastSyncIsFoundAfterOneRefresh) {
    run(access->sync());
    vault.putItem(vaultID('a'), FakeVaultItem{.uuid = kAdded,
                                              .overviewJSON = R"({"title":"Deploy"})",
                                              .detailsJSON = R"({"fields":[{"id":"token","value":"t0k"}]})"});

    const auto items = approve({"Deploy", schema::RealmPermission::read, vaultID('a')});
    ASSERT_EQ(testing::jsonSize(items, ""), 1U);
    EXPECT_EQ(jsonAt(items, "/0/item/id"), '"' + kAdded + '"');
    EXPECT_EQ(refreshes, 2);   // the sync, then one refresh for the missing item
    EXPECT_EQ(itemReads, 3);   // not found, found after the refresh, read for the reply
    EXPECT_EQ(signIns(), 1U);  // one reader session throughout
}

}  // namespace
}  // namespace velthor::core::runtime
