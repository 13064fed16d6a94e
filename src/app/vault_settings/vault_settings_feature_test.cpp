// The vault settings feature in virtual time against scripted clients and a
// real presentation catalog: the flows of save, delete, sync and load as
// test-store scripts, the exclusivity of the operations as a table, and the
// live read of the catalog.

#include "app/vault_settings/vault_settings_feature.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "app/catalog/presentation_catalog.hpp"
#include "app/clients/realm_vault_sync_client.hpp"
#include "app/onboarding/setup_client.hpp"
#include "app/store/test_store.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "app/vault_settings/vault_catalog_observation.hpp"
#include "protocol/mac_core_identity.hpp"
#include "protocol/service_account_token_error.hpp"

namespace velthor::app::vault_settings {
namespace asio = boost::asio;

namespace {
namespace vault_settings_feature_test {

using namespace std::chrono_literals;
using Feature = VaultSettingsFeature;
using State = Feature::State;
using Action = Feature::Action;
using act = VaultSettingsFeature::Actions;
using platform::async::TestLoop;
using protocol::ServiceAccountTokenError;
using protocol::ServiceAccountTokenErrorCode;
using schema::VaultSyncFailure;
using schema::VaultSyncResult;
using schema::VaultSyncSnapshot;
using schema::VaultSyncStatus;

// Both optional fields stay empty, so two statuses built here compare equal as soon as id, name
// and item count match.
VaultSyncStatus status(const std::string& id, const std::string& name, std::int64_t items) {
    return VaultSyncStatus{schema::VaultSummary{id, name, std::nullopt}, items, std::nullopt};
}

// What the scripted clients answer. "Hangs" sleeps a day on the loop's clock:
// only a cancellation ends it in a test.
struct ClientScript {
    // Needed before a hanging snapshot is requested, because the sleep runs on this loop's clock.
    // The fixture's constructor sets it.
    TestLoop* loop = nullptr;
    // The default snapshot lists v1 and the default sync result lists v2, so a test can tell from
    // the stored vaults which of the two operations wrote the catalog.
    VaultSyncSnapshot snapshot{{status("v1", "Work", 3)}, false};
    bool snapshotFails = false;
    bool snapshotHangs = false;
    VaultSyncResult syncResult = VaultSyncResult::completed(VaultSyncSnapshot{{status("v2", "Home", 7)}, false});
    // Null means that the call succeeds. When set, it is rethrown after the call has been
    // recorded, so a failed call still shows up in calls.
    std::exception_ptr syncError;
    std::exception_ptr tokenError;  // thrown by importToken and removeToken
    std::vector<std::string> calls;  // "snapshot", "sync", "import <token>", "remove"

    // The lambdas hold a pointer to this script and read its fields at each call. The script must
    // therefore outlive the store, and a test may change an answer between two actions of the same
    // store.
    clients::RealmVaultSyncClient syncClient() {
        clients::RealmVaultSyncClient client;
        client.snapshot = [this]() -> asio::awaitable<VaultSyncSnapshot> {
            calls.push_back("snapshot");
            // The flag is read once, when the call starts: clearing it later does not wake a
            // snapshot that already sleeps. If the sleep runs out, the call goes on to fail or
            // answer like any other.
            if (snapshotHangs) co_await loop->clock().sleepFor(24h);
            if (snapshotFails) throw protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::unavailable);
            co_return snapshot;
        };
        client.sync = [this]() -> asio::awaitable<VaultSyncResult> {
            calls.push_back("sync");
            if (syncError) std::rethrow_exception(syncError);
            co_return syncResult;
        };
        return client;
    }

    onboarding::RealmSetupClient setupClient() {
        // Starts from the test value and replaces just the two token calls that are scripted here.
        onboarding::RealmSetupClient client = onboarding::RealmSetupClient::testValue();
        client.importToken = [this](base::SecretBytes token) -> asio::awaitable<void> {
            calls.push_back("import " + std::string(token.view()));
            if (tokenError) std::rethrow_exception(tokenError);
            co_return;
        };
        client.removeToken = [this]() -> asio::awaitable<void> {
            calls.push_back("remove");
            if (tokenError) std::rethrow_exception(tokenError);
            co_return;
        };
        return client;
    }
};

// The stores are locals of the tests, so they are gone before the script, loop and catalog they
// refer to. The script in turn is declared after the loop it points at.
class VaultSettingsFeatureTest : public ::testing::Test {
protected:
    VaultSettingsFeatureTest() { script.loop = &loop; }

    // The store gets the fixture's own catalog, not a copy, so stored() and storedItems() see what
    // the feature's effects wrote. The clients are built from the script as the store is set up,
    // but look up their answers later.
    std::unique_ptr<store::TestStore<State, Action>> storeWith(State initial = {}) {
        return std::make_unique<store::TestStore<State, Action>>(
            loop, std::move(initial), Feature::reducer(), [this](store::DependencyValues& values) {
                values.set<clients::RealmVaultSyncClient>(script.syncClient());
                values.set<onboarding::RealmSetupClient>(script.setupClient());
                values.set<catalog::DefaultDatabaseKey>(catalog);
            });
    }

    // Reads the database directly and not the store's state, so an expectation on it checks the
    // write itself. A default Value stands for a catalog that is not loaded and has no vaults.
    catalog::CatalogQuery::Value stored() {
        return catalog->read([](database::Connection& c) { return catalog::fetchCatalogQuery(c); });
    }
    void fillCatalog() {
        catalog->writeWithoutTransaction([](database::Connection& c) {
            // The flag ends up in the first field of CatalogQuery::Value. The scripted snapshots
            // carry false there, so a later false shows that this fill was replaced.
            catalog::replaceCatalogVaults({status("old", "Old", 1)}, true, c);
            catalog::replaceCatalogItems({schema::RealmItemCandidate{"i", "", "Item", "old", "Old"}}, c);
        });
    }
    // Items are counted apart from the vaults because CatalogQuery does not carry them: a token
    // change has to clear both.
    std::size_t storedItems() {
        return catalog->read([](database::Connection& c) { return catalog::fetchCatalogItems(c); }).size();
    }

    store::testing::IssueCapture issues;
    TestLoop loop;
    ClientScript script;
    std::shared_ptr<database::SerialDatabase> catalog = catalog::openPresentationCatalogDatabase();
};

TEST_F(VaultSettingsFeatureTest, ASaveSendsTheTrimmedTokenEmptiesTheCatalogAndClosesTheEditor) {
    // Without a filled catalog, the checks for an empty one at the end would pass even if the save
    // cleared nothing.
    fillCatalog();
    State initial;
    initial.tokenEditorPresented = true;
    initial.error = "earlier";
    auto store = storeWith(initial);
    // The binding keeps the text exactly as typed; trimming waits for the save. The no-break space
    // U+00A0 has to go as well, which a trim of ASCII blanks alone would leave in the token.
    store->send(bindToken(" \t ops_token-1\u00a0\n"), [](State& s) { s.token = TokenText(" \t ops_token-1\u00a0\n"); });
    // The token leaves the state with the tap itself, before the client has answered, and the
    // earlier error goes with it.
    store->send(act::SaveTokenTapped{}, [](State& s) {
        s.token = TokenText();
        s.isSaving = true;
        s.error.reset();
    });
    // A TokenResponse without a failure means success. Only this answer closes the editor, so it
    // stays open while the save runs.
    store->receive(act::TokenResponse{}, [](State& s) {
        s.isSaving = false;
        s.tokenEditorPresented = false;
    });
    store->receive(act::DelegateAction{Feature::Delegate::tokenChanged});
    store->finish();
    EXPECT_EQ(script.calls, std::vector<std::string>{"import ops_token-1"});
    EXPECT_EQ(stored(), catalog::CatalogQuery::Value{});
    EXPECT_EQ(storedItems(), 0u);
}

TEST_F(VaultSettingsFeatureTest, AnEmptyOrBlankTokenIsNotSaved) {
    // Besides ASCII blanks, the last row mixes a no-break space, an ideographic space and a line
    // separator, all of which count as blank.
    for (const char* token : {"", " ", "\n\t\r ", "\u00a0\u3000\u2028 "}) {
        auto store = storeWith();
        store->send(bindToken(token), [&](State& s) { s.token = TokenText(token); });
        // No change is given, so the state must stay as it is: isSaving is not raised and the
        // blank text is not removed.
        store->send(act::SaveTokenTapped{});
        store->finish();
    }
    EXPECT_TRUE(script.calls.empty());
}

TEST_F(VaultSettingsFeatureTest, FailedSavesKeepTheEditorOpenWithTheirText) {
    // The last row is not a ServiceAccountTokenError at all. It gets the same text as
    // storageUnavailable, so only invalidToken tells the user to paste another token.
    const struct {
        std::exception_ptr error;
        std::string message;
    } rows[] = {
        {std::make_exception_ptr(ServiceAccountTokenError(ServiceAccountTokenErrorCode::invalidToken)),
         "Paste a valid 1Password service account token. It starts with ops_."},
        {std::make_exception_ptr(ServiceAccountTokenError(ServiceAccountTokenErrorCode::storageUnavailable)),
         "Could not save the token on this device."},
        {std::make_exception_ptr(protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::deadline)),
         "Could not save the token on this device."},
    };
    for (const auto& row : rows) {
        fillCatalog();
        script.tokenError = row.error;
        State initial;
        initial.tokenEditorPresented = true;
        initial.token = TokenText("ops_bad");
        auto store = storeWith(initial);
        store->send(act::SaveTokenTapped{}, [](State& s) {
            s.token = TokenText();
            s.isSaving = true;
        });
        // The change leaves out tokenEditorPresented, so the editor must still be open. The token
        // is already empty from the tap, and no delegate action follows a failure.
        store->receive(act::TokenResponse{Feature::TokenFailure{row.message}}, [&](State& s) {
            s.isSaving = false;
            s.error = row.message;
        });
        store->finish();
        EXPECT_TRUE(stored().loaded) << row.message;  // the catalog stays as it was
    }
}

TEST_F(VaultSettingsFeatureTest, DeletesThroughTheAlertEmptyTheCatalogAndKeepTheError) {
    fillCatalog();
    State initial;
    initial.error = "earlier";
    auto store = storeWith(initial);
    // The alert is opened twice in this test: first to be cancelled, then to be confirmed. Opening
    // it starts no operation.
    store->send(act::ConfirmDeleteTokenTapped{}, [](State& s) { s.alert = vault_settings::deleteTokenAlert(); });
    EXPECT_EQ(store->state().alert->title, "Delete token?");
    ASSERT_EQ(store->state().alert->buttons.size(), 2u);
    EXPECT_EQ(store->state().alert->buttons[0].title, "Delete Token");
    EXPECT_EQ(store->state().alert->buttons[0].role, vault_settings::AlertButton::Role::destructive);
    EXPECT_EQ(store->state().alert->buttons[1].title, "Cancel");
    // A button without an action only dismisses, which reaches the feature as the Alert action
    // with nothing in it, as sent below.
    EXPECT_FALSE(store->state().alert->buttons[1].action.has_value());

    // Cancel only closes the alert.
    store->send(act::Alert{}, [](State& s) { s.alert.reset(); });
    EXPECT_TRUE(script.calls.empty());

    store->send(act::ConfirmDeleteTokenTapped{}, [](State& s) { s.alert = vault_settings::deleteTokenAlert(); });
    // Confirming closes the alert, and the feature then sends itself DeleteTokenTapped. That is
    // why the next step is a receive, while the test of a failed delete sends the same action
    // directly.
    store->send(act::Alert{vault_settings::AlertAction::deleteConfirmed}, [](State& s) { s.alert.reset(); });
    store->receive(act::DeleteTokenTapped{}, [](State& s) { s.isDeleting = true; });
    store->receive(act::TokenResponse{}, [](State& s) { s.isDeleting = false; });
    store->receive(act::DelegateAction{Feature::Delegate::tokenChanged});
    store->finish();
    EXPECT_EQ(script.calls, std::vector<std::string>{"remove"});
    EXPECT_EQ(stored(), catalog::CatalogQuery::Value{});
    EXPECT_EQ(storedItems(), 0u);
    // Unlike a save or a sync, a delete does not reset the error when it starts, and its success
    // leaves it there too.
    EXPECT_EQ(store->state().error, "earlier");
}

TEST_F(VaultSettingsFeatureTest, AFailedDeleteSaysSo) {
    // Even missingToken counts as a failed delete and gets the general text for removal.
    script.tokenError = std::make_exception_ptr(ServiceAccountTokenError(ServiceAccountTokenErrorCode::missingToken));
    auto store = storeWith();
    store->send(act::DeleteTokenTapped{}, [](State& s) { s.isDeleting = true; });
    store->receive(act::TokenResponse{Feature::TokenFailure{"Could not remove the token from this device."}},
                   [](State& s) {
                       s.isDeleting = false;
                       s.error = "Could not remove the token from this device.";
                   });
    store->finish();
}

TEST_F(VaultSettingsFeatureTest, SyncOutcomesAndTheirTexts) {
    // A sync can fail in two ways: the client returns a failed result, or it throws. In the
    // throwing rows the result is left at its default because the script rethrows before it would
    // return it. The row that throws an int makes sure that the feature also answers for what a
    // handler for std::exception would not catch.
    const struct {
        const char* name;
        VaultSyncResult result;
        std::exception_ptr error;
        std::optional<std::string> text;  // none: completed
    } rows[] = {
        {"completed", VaultSyncResult::completed(VaultSyncSnapshot{{status("v2", "Home", 7)}, false}), nullptr,
         std::nullopt},
        {"networkUnavailable", VaultSyncResult::failed(VaultSyncFailure::networkUnavailable), nullptr,
         "Velthor couldn\u2019t reach 1Password. Check your connection and try again."},
        {"missingToken", VaultSyncResult::failed(VaultSyncFailure::missingToken), nullptr,
         "Add a 1Password service account token to sync vaults."},
        {"deadline", {}, std::make_exception_ptr(protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::deadline)),
         "Vault sync did not respond in time. Try again."},
        {"unavailable", {}, std::make_exception_ptr(protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::unavailable)),
         "Velthor\u2019s background service couldn\u2019t reply. Quit and reopen Velthor, then try again."},
        {"another failure", {}, std::make_exception_ptr(std::runtime_error("connection reset")),
         "Velthor\u2019s background service couldn\u2019t reply. Quit and reopen Velthor, then try again."},
        {"no std::exception", {}, std::make_exception_ptr(7),
         "Velthor\u2019s background service couldn\u2019t reply. Quit and reopen Velthor, then try again."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fillCatalog();
        script.syncResult = row.result;
        script.syncError = row.error;
        State initial;
        initial.error = "earlier";
        auto store = storeWith(initial);
        // The old error goes when the sync starts, so it is not shown beside the progress and
        // cannot outlast a successful sync.
        store->send(act::SyncTapped{}, [](State& s) {
            s.isSyncing = true;
            s.error.reset();
        });
        // The response carries the text to show, and no text means completed. The same optional
        // can therefore go straight into the state's error.
        store->receive(act::SyncResponse{row.text}, [&](State& s) {
            s.isSyncing = false;
            s.error = row.text;
        });
        // Only a completed sync has changed the vaults, so only then is the delegate told.
        if (!row.text) {
            store->receive(act::DelegateAction{Feature::Delegate::vaultChanged});
        }
        store->finish();
        const auto catalogNow = stored();
        if (!row.text) {
            // Both the old vault and the true flag from fillCatalog are gone: false comes from the
            // snapshot, while the second field says that the catalog is loaded.
            EXPECT_EQ(catalogNow, (catalog::CatalogQuery::Value{false, true, {status("v2", "Home", 7)}}));
        } else {
            EXPECT_EQ(catalogNow.vaults, std::vector<VaultSyncStatus>{status("old", "Old", 1)});  // untouched
        }
    }
}

TEST_F(VaultSettingsFeatureTest, ASyncEndedByAnAbortedSocketOperationItDidNotCancelIsAFailure) {
    // Asio reports a socket read cancelled under the sync as operation_aborted.
    // The sync itself was not cancelled: it failed, and the user is told so.
    fillCatalog();
    // Were this error taken for a cancellation of the sync, no response would follow and isSyncing
    // would stay set, which in turn blocks every further save, delete and sync.
    script.syncError = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    auto store = storeWith();
    store->send(act::SyncTapped{}, [](State& s) { s.isSyncing = true; });
    const std::optional<std::string> text =
        "Velthor\u2019s background service couldn\u2019t reply. Quit and reopen Velthor, then try again.";
    store->receive(act::SyncResponse{text}, [&](State& s) {
        s.isSyncing = false;
        s.error = text;
    });
    store->finish();
    EXPECT_EQ(stored().vaults, std::vector<VaultSyncStatus>{status("old", "Old", 1)});
}

TEST_F(VaultSettingsFeatureTest, ASyncWhoseCatalogWriteFailsSendsNoDelegate) {
    // The snapshot lists one vault twice: the catalog's plain insert fails.
    script.syncResult = VaultSyncResult::completed(VaultSyncSnapshot{{status("v", "A", 1), status("v", "B", 2)}, false});
    auto store = storeWith();
    store->send(act::SyncTapped{}, [](State& s) { s.isSyncing = true; });
    const std::string text = "Velthor\u2019s background service couldn\u2019t reply. Quit and reopen Velthor, then try again.";
    // The client did answer here; only the write failed. The delegate must wait for the write, or
    // its receiver would be told of vaults that the catalog does not hold.
    store->receive(act::SyncResponse{text}, [&](State& s) {
        s.isSyncing = false;
        s.error = text;
    });
    store->finish();
}

TEST_F(VaultSettingsFeatureTest, LoadsStoreTheSnapshotOrSayTheyFailed) {
    State initial;
    initial.error = "earlier";
    auto store = storeWith(initial);
    // A load keeps the earlier error until it has an answer, whereas a sync clears it at once. A
    // successful load then removes it and sends no delegate action.
    store->send(act::LoadCatalog{}, [](State& s) { s.isLoading = true; });
    store->receive(act::CatalogResponse{}, [](State& s) {
        s.isLoading = false;
        s.error.reset();
    });
    EXPECT_EQ(stored(), (catalog::CatalogQuery::Value{false, true, {status("v1", "Work", 3)}}));

    // The same store is used again; the snapshot client reads this flag on its next call.
    script.snapshotFails = true;
    store->send(act::LoadCatalog{}, [](State& s) { s.isLoading = true; });
    store->receive(act::CatalogResponse{"Could not read the local vault catalog. Try Sync."}, [](State& s) {
        s.isLoading = false;
        s.error = "Could not read the local vault catalog. Try Sync.";
    });
    store->finish();
}

TEST_F(VaultSettingsFeatureTest, ASyncDuringALoadCancelsTheLoad) {
    script.snapshotHangs = true;
    auto store = storeWith();
    store->send(act::LoadCatalog{}, [](State& s) { s.isLoading = true; });
    // Lets the load get as far as its sleep, so that the sync meets a load that is really under
    // way.
    store->runUntilIdle();
    // The sync clears isLoading itself, because a cancelled load sends no response that could do
    // it.
    store->send(act::SyncTapped{}, [](State& s) {
        s.isLoading = false;
        s.isSyncing = true;
    });
    store->receive(act::SyncResponse{}, [](State& s) { s.isSyncing = false; });
    store->receive(act::DelegateAction{Feature::Delegate::vaultChanged});
    store->advance(25h);  // the cancelled load would have answered by now
    store->finish();
    // Finding v2 and not v1 proves that the load's snapshot was not written over the result of the
    // sync.
    EXPECT_EQ(stored().vaults, std::vector<VaultSyncStatus>{status("v2", "Home", 7)});
}

TEST_F(VaultSettingsFeatureTest, ALoadCancelledByItsViewSendsNothingAndTheNextOneReplacesIt) {
    script.snapshotHangs = true;
    auto store = storeWith();
    // The task returned by send is the handle to this one load; cancelling it stands for the view
    // going away.
    const store::StoreTask shown = store->send(act::LoadCatalog{}, [](State& s) { s.isLoading = true; });
    store->runUntilIdle();
    shown.cancel();  // the section left the screen
    // An hour past the scripted sleep of 24 hours: a load that had survived the cancellation would
    // have answered and written by then.
    store->advance(25h);
    EXPECT_EQ(store->pendingReceived(), 0u);
    EXPECT_FALSE(stored().loaded);

    script.snapshotHangs = false;
    // The flag left over from the cancelled load must not block the new one, or the section would
    // show progress for good. No change is given because isLoading is already true.
    store->send(act::LoadCatalog{});  // shown again: isLoading was never cleared
    store->receive(act::CatalogResponse{}, [](State& s) { s.isLoading = false; });
    store->finish();
    EXPECT_TRUE(stored().loaded);
}

// The catalog queue of the app (each job on a thread of its own) with the
// catalog held by another job: a load whose write waits there and is
// cancelled meanwhile stores nothing once the catalog is free.
TEST_F(VaultSettingsFeatureTest, ALoadCancelledWhileItsWriteWaitsStoresNothing) {
    // Built by hand because storeWith leaves the catalog queue at its default, and this test needs
    // the live one with its real threads.
    auto store = std::make_unique<store::TestStore<State, Action>>(
        loop, State{}, Feature::reducer(), [this](store::DependencyValues& values) {
            values.set<clients::RealmVaultSyncClient>(script.syncClient());
            values.set<onboarding::RealmSetupClient>(script.setupClient());
            values.set<catalog::DefaultDatabaseKey>(catalog);
            values.set<catalog::CatalogQueueKey>(catalog::CatalogQueueKey::liveValue());
        });
    std::promise<void> holding;
    std::promise<void> release;
    // Two promises fix the order between the threads: holding reports that the catalog is taken,
    // and release lets it go. The future is moved into the lambda, so the holder alone waits on
    // it.
    std::thread holder([&, released = release.get_future()]() mutable {
        catalog->read([&](database::Connection&) {
            holding.set_value();
            released.wait();
        });
    });
    // Without this wait the load could reach the catalog before the holder and write without
    // having to queue.
    holding.get_future().wait();
    const store::StoreTask shown = store->send(act::LoadCatalog{}, [](State& s) { s.isLoading = true; });
    // The order matters from here on: the load runs up to its blocked write, is cancelled, and
    // only then is the catalog released. Releasing it earlier would let the write finish before
    // the cancellation.
    store->runUntilIdle();
    shown.cancel();
    store->runUntilIdle();
    release.set_value();
    holder.join();
    // The load's thread takes the catalog now; its task ends with it.
    for (int turn = 0; turn < 5000 && store->store().runningEffects() > 0; ++turn) {
        // The virtual clock cannot wait for a real thread, so the loop is polled with real sleeps.
        // 5000 turns of 1 ms give it at least five seconds, and a load that is still running then
        // fails the check below.
        store->runUntilIdle();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(store->store().runningEffects(), 0u);
    EXPECT_EQ(store->pendingReceived(), 0u);
    EXPECT_FALSE(stored().loaded);
}

// Which of the four requests run while each flag is set: save, delete and
// sync exclude each other and themselves; a load runs only when none of the
// three does (a running load is replaced); the three cancel a running load.
TEST(VaultSettingsExclusivityTest, OperationsExcludeEachOther) {
    enum Flag { saving, deleting, syncing, loading };
    const char* flagNames[] = {"isSaving", "isDeleting", "isSyncing", "isLoading"};
    const struct {
        const char* name;
        Action action;
    } requests[] = {
        {"saveTokenTapped", act::SaveTokenTapped{}},
        {"deleteTokenTapped", act::DeleteTokenTapped{}},
        {"syncTapped", act::SyncTapped{}},
        {"loadCatalog", act::LoadCatalog{}},
    };
    // The reducer is called without a store: the effects it returns are inspected but never run,
    // so no clients are needed.
    const auto reducer = Feature::reducer();
    for (const Flag flag : {saving, deleting, syncing, loading}) {
        for (const auto& request : requests) {
            State state;
            // Without a token a save would be refused for being blank, and the table would not
            // show the influence of the flag.
            state.token = TokenText("ops_x");
            state.isSaving = flag == saving;
            state.isDeleting = flag == deleting;
            state.isSyncing = flag == syncing;
            state.isLoading = flag == loading;
            const State before = state;
            const auto effect = reducer(state, request.action);
            // The same answer holds for all four requests, so the flag alone decides. While
            // isSyncing is set, a load returns no effect and leaves the state alone; while
            // isLoading is set, a sync returns effects and changes the state.
            const bool runs = flag == loading;
            EXPECT_EQ(!effect.isNone(), runs) << request.name << " while " << flagNames[flag];
            // A load that replaces a load does run but changes nothing, since isLoading is already
            // true. That makes it the one case where an effect comes with an equal state.
            EXPECT_EQ(state == before, !runs || std::string(request.name) == "loadCatalog")
                << request.name << " while " << flagNames[flag];
            if (runs && std::string(request.name) != "loadCatalog") {
                EXPECT_FALSE(state.isLoading) << request.name;
                // The load is cancelled first, then the operation runs.
                ASSERT_GE(effect.items().size(), 2u);
                EXPECT_EQ(effect.items().front().kind, store::Effect<Action>::Item::Kind::cancel) << request.name;
            }
        }
    }
}

TEST(VaultSettingsBindingTest, ClosingTheEditorEmptiesTheToken) {
    const auto reducer = Feature::reducer();
    State state;
    state.token = TokenText("ops_typed");
    (void)reducer(state, bindTokenEditorPresented(true));
    // Opening keeps a token that is already there; only closing empties it, so a typed secret does
    // not stay in the state behind a closed editor.
    EXPECT_EQ(state.token.view(), "ops_typed");
    EXPECT_TRUE(state.tokenEditorPresented);
    (void)reducer(state, bindTokenEditorPresented(false));
    EXPECT_TRUE(state.token.empty());
    EXPECT_FALSE(state.tokenEditorPresented);

    // Other bindings leave the token alone.
    state.token = TokenText("ops_kept");
    (void)reducer(state, bindToken("ops_changed"));
    EXPECT_EQ(state.token.view(), "ops_changed");
}

TEST(VaultSettingsCatalogTest, TheStateFollowsTheCatalogWithoutAnAction) {
    TestLoop loop;
    auto catalog = catalog::openPresentationCatalogDatabase();
    store::Store<State, Action> store(loop.executor(), State{}, Feature::reducer(),
                                      store::DependencyValues(store::DependencyContext::test));
    // The observation hands its actions to the store, so the test itself sends none. It is
    // declared after the store that its callback refers to, and is therefore destroyed first.
    auto watch = observeVaultSettingsCatalog(*catalog, loop.executor(), [&](Action action) { store.send(action); });
    // Changes arrive through the loop's executor, so the state is compared only after the loop has
    // run, here and after each write below.
    loop.runUntilIdle();
    EXPECT_EQ(store.state().catalog, catalog::CatalogQuery::Value{});

    catalog->writeWithoutTransaction([](database::Connection& c) {
        // The rows are written in the opposite order to the one expected back. Comparing the names
        // character by character would put Vault 10 first, since V sorts before v and 1 before 9.
        catalog::replaceCatalogVaults({status("b", "Vault 10", 1), status("a", "vault 9", 2)}, true, c);
    });
    loop.runUntilIdle();
    EXPECT_EQ(store.state().catalog,
              (catalog::CatalogQuery::Value{true, true, {status("a", "vault 9", 2), status("b", "Vault 10", 1)}}));

    catalog->writeWithoutTransaction([](database::Connection& c) { catalog::emptyCatalog(c); });
    loop.runUntilIdle();
    EXPECT_EQ(store.state().catalog, catalog::CatalogQuery::Value{});
}

}  // namespace vault_settings_feature_test
}  // namespace
}  // namespace velthor::app::vault_settings
