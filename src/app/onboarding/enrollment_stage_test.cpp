// The CLI flow of the enrollment feature, row by row of its stage table: the
// check, the vault list, the choice of a vault and a failed configure.
#include <gtest/gtest.h>

#include "app/onboarding/testing/enrollment_harness.hpp"
#include "enrollment/enrollment_error.hpp"
#include "protocol/mac_core_identity.hpp"
#include "schema/failures.hpp"

namespace velthor::app::onboarding {
namespace {
namespace enrollment_stage_test {

using namespace std::chrono_literals;
using enrollment::EnrollmentAuthorizationError;
using enrollment::EnrollmentAuthorizationErrorCode;
using enrollment::MacEnrollmentVault;
using Stage = EnrollmentStage::Case;
using testing::EnrollmentHarness;
using testing::inStage;
namespace act = enrollment_action;

// Both failures carry the same text and differ only in the flag, which is true when the CLI is not
// installed. Comparing against one or the other therefore tells the two cases apart where the text
// alone could not.
const EnrollmentFailure generic{std::string(enrollment_text::generic), false};
const EnrollmentFailure cliMissing{std::string(enrollment_text::generic), true};

// Builds a stage whose second member is empty. The enrolling stage carries the id of the chosen
// vault, so the tests make it with EnrollmentStage::enrolling instead.
EnrollmentStage stage(Stage value) { return {value, {}}; }

// Crosses three starting stages with four answers of the check, twelve runs in all, each on its
// own harness so that no call or state carries over. A failure is met twice: the harness is given
// it as an exception, and the expected response holds what EnrollmentFailure::from makes of it.
TEST(EnrollmentStages, CheckCLIRestartsFromAnyStageAndItsAnswerSetsTheStage) {
    const struct {
        const char* what;
        std::exception_ptr failure;
        Stage after;
        std::optional<std::string> error;
    } rows[] = {
        {"usable", nullptr, Stage::ready, std::nullopt},
        {"not installed", std::make_exception_ptr(EnrollmentAuthorizationError(EnrollmentAuthorizationErrorCode::cliNotInstalled)),
         Stage::cliMissing, std::string(enrollment_text::generic)},
        {"refused otherwise",
         std::make_exception_ptr(EnrollmentAuthorizationError(EnrollmentAuthorizationErrorCode::helperUnavailable)),
         Stage::cliUnavailable, std::string(enrollment_text::generic)},
        {"the test value", std::make_exception_ptr(schema::RealmRequestError::unavailable()), Stage::cliUnavailable,
         std::string(enrollment_text::generic)},
    };
    // The stage before the check must not matter: a check already shown as running, a missing CLI
    // and an open vault choice all lead to the same end for the same answer.
    for (const Stage from : {Stage::checkingCLI, Stage::cliMissing, Stage::choosingVault}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            EnrollmentHarness harness;
            harness.setup.failure = row.failure;
            EnrollmentState initial = inStage(from);
            // A stale error makes both effects of the answer visible: the failing rows must
            // replace it with the generic text, and the usable row must remove it, since its
            // expected error is nullopt.
            initial.error = "earlier";
            auto store = harness.store(initial);
            // The check does not clear the error; its answer does.
            store->send(act::CheckCLITapped{}, [](EnrollmentState& s) { s.stage = stage(Stage::checkingCLI); });
            // A default outcome stands for success; it is replaced only when the row has a
            // failure.
            act::Outcome outcome;
            if (row.failure) outcome = EnrollmentFailure::from(row.failure);
            store->receive(act::CheckCLIResponse{outcome}, [&](EnrollmentState& s) {
                s.stage = stage(row.after);
                s.error = row.error;
            });
            store->finish();
            // Exactly one call is expected, so neither the answer nor the new stage may start
            // another request, such as listing the vaults on reaching ready.
            EXPECT_EQ(harness.setup.calls, std::vector<std::string>{"checkCLI"});
        }
    }
}

// Outside ready the action must be ignored entirely. A send without a closure expects an unchanged
// state, and the empty call list shows that no effect was started.
TEST(EnrollmentStages, FindVaultsRunsOnlyWhenReady) {
    for (const Stage from : {Stage::checkingCLI, Stage::cliMissing, Stage::cliUnavailable, Stage::findingVaults,
                             Stage::choosingVault}) {
        EnrollmentHarness harness;
        EnrollmentState initial = inStage(from);
        // The accepted action clears the error, as the vault list test shows, so an error that
        // survives proves the action was dropped before it touched the state.
        initial.error = "kept";
        auto store = harness.store(initial);
        store->send(act::FindVaultsTapped{});
        store->finish();
        EXPECT_TRUE(harness.setup.calls.empty());
    }
    EnrollmentHarness harness;
    auto store = harness.store(inStage(Stage::enrolling));
    store->send(act::FindVaultsTapped{});
}

// Covers the four ends of a listing that starts in ready. An empty list is a successful answer,
// yet it returns to ready with its own text, while a failure goes to cliMissing or back to ready
// depending on whether the CLI is the cause.
TEST(EnrollmentStages, TheVaultListEndsInChoosingVaultReadyOrCliMissing) {
    const std::vector<MacEnrollmentVault> two{{"v1", "Private"}, {"v2", "Shared"}};
    const struct {
        const char* what;
        std::vector<MacEnrollmentVault> vaults;
        std::exception_ptr failure;
        Stage after;
        std::optional<std::string> error;
    } rows[] = {
        {"two vaults", two, nullptr, Stage::choosingVault, std::nullopt},
        {"no vaults", {}, nullptr, Stage::ready, std::string(enrollment_text::noVaults)},
        {"CLI gone", {}, std::make_exception_ptr(EnrollmentAuthorizationError(EnrollmentAuthorizationErrorCode::cliNotInstalled)),
         Stage::cliMissing, std::string(enrollment_text::generic)},
        {"listing failed",
         {},
         std::make_exception_ptr(EnrollmentAuthorizationError(EnrollmentAuthorizationErrorCode::authorizationFailed)),
         Stage::ready,
         std::string(enrollment_text::generic)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EnrollmentHarness harness;
        harness.setup.vaults = row.vaults;
        harness.setup.failure = row.failure;
        EnrollmentState initial = inStage(Stage::ready);
        initial.error = "before";
        auto store = harness.store(initial);
        // Unlike the check, the listing clears the earlier error as soon as it starts, so "before"
        // must be gone before any answer arrives.
        store->send(act::FindVaultsTapped{}, [](EnrollmentState& s) {
            s.stage = stage(Stage::findingVaults);
            s.error.reset();
        });
        // The response starts out as a success holding the row's vaults; a failing row then
        // overwrites that result, so a response holds either vaults or a failure.
        act::VaultsResponse response{row.vaults};
        if (row.failure) response.result = EnrollmentFailure::from(row.failure);
        store->receive(response, [&](EnrollmentState& s) {
            // Only a successful answer writes the vaults, even an empty one; after a failure the
            // list in the state is expected to stay as it was.
            if (!row.failure) s.vaults = row.vaults;
            s.stage = stage(row.after);
            s.error = row.error;
        });
        store->finish();
        EXPECT_EQ(harness.setup.calls, std::vector<std::string>{"listVaults"});
    }
}

TEST(EnrollmentStages, ChoosingAVaultEnrollsWithTheItemTitleAndTellsTheParent) {
    const struct {
        const char* what;
        bool usesAlternateTitle;
        std::string alternateTitle;
        std::string used;  // empty: nothing happens
    } rows[] = {
        {"default title, whatever is typed", false, "  ignored ", std::string(defaultRealmItemTitle)},
        {"alternate title, trimmed", true, " \t Team Root\u2003\n", "Team Root"},
        {"alternate title of spaces", true, " \u00a0 \n", ""},
        {"alternate title empty", true, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EnrollmentHarness harness;
        EnrollmentState initial = inStage(Stage::choosingVault);
        initial.vaults = {{"v1", "Private"}};
        initial.usesAlternateTitle = row.usesAlternateTitle;
        initial.alternateTitle = row.alternateTitle;
        auto store = harness.store(initial);
        // Without a usable title the choice is refused silently: the stage stays choosingVault, no
        // call is made and the parent hears nothing. The alternate title does not fall back to the
        // default one.
        if (row.used.empty()) {
            store->send(act::VaultSelected{"v1"});
            store->finish();
            EXPECT_TRUE(harness.setup.calls.empty());
            continue;
        }
        store->send(act::VaultSelected{"v1"}, [](EnrollmentState& s) { s.stage = EnrollmentStage::enrolling("v1"); });
        // A second choice while enrolling does nothing.
        store->send(act::VaultSelected{"v2"});
        // An empty ConfigureResponse is a success. It changes no state here and is followed by
        // DelegateConfigured, the action that tells the parent, so the two must be received in
        // this order.
        store->receive(act::ConfigureResponse{});
        store->receive(act::DelegateConfigured{});
        store->finish();
        // The single entry shows both that the trimmed title reached the setup client and that the
        // ignored choice of "v2" started no second enrollment.
        EXPECT_EQ(harness.setup.calls, std::vector<std::string>{"enrollMac:v1," + row.used});
    }
}

// A vault choice that arrives in another stage, such as a late one while the list is being fetched
// again, must change no state and start no enrollment.
TEST(EnrollmentStages, AVaultIsChosenOnlyInChoosingVault) {
    for (const Stage from : {Stage::checkingCLI, Stage::ready, Stage::findingVaults, Stage::cliMissing}) {
        EnrollmentHarness harness;
        auto store = harness.store(inStage(from));
        store->send(act::VaultSelected{"v1"});
        store->finish();
        EXPECT_TRUE(harness.setup.calls.empty());
    }
}

// A failed enrollment is not final: the stage goes back to choosingVault, the message is shown,
// and the same vault can be chosen again without a new listing.
TEST(EnrollmentStages, AFailedEnrollmentReturnsToChoosingVaultWithTheCoresMessage) {
    EnrollmentHarness harness;
    harness.setup.failure = std::make_exception_ptr(
        schema::RealmEnrollmentFailureError(schema::RealmEnrollmentFailure::macRequiresSeparateToken));
    EnrollmentState initial = inStage(Stage::choosingVault);
    initial.vaults = {{"v1", "Private"}};
    auto store = harness.store(initial);
    store->send(act::VaultSelected{"v1"}, [](EnrollmentState& s) { s.stage = EnrollmentStage::enrolling("v1"); });
    // The expected text is taken from the schema rather than written out, so the test checks that
    // the core's message arrives unchanged and does not depend on its wording.
    const std::string message(schema::message(schema::RealmEnrollmentFailure::macRequiresSeparateToken));
    store->receive(act::ConfigureResponse{EnrollmentFailure{message, false}}, [&](EnrollmentState& s) {
        s.stage = stage(Stage::choosingVault);
        s.error = message;
    });
    // The vaults are still there to choose again.
    store->send(act::VaultSelected{"v1"}, [](EnrollmentState& s) { s.stage = EnrollmentStage::enrolling("v1"); });
    store->receive(act::ConfigureResponse{});
    store->receive(act::DelegateConfigured{});
}

// Walks the stages in one store, so each step starts from the state the step before it really
// left, not from a prepared one.
TEST(EnrollmentStages, TheFullCliFlowFromANewState) {
    EnrollmentHarness harness;
    harness.setup.vaults = {{"v1", "Private"}};
    auto store = harness.store();
    EXPECT_EQ(store->state().stage, stage(Stage::checkingCLI));
    // No change is expected here because a new state already is in checkingCLI; the send only
    // starts the call.
    store->send(act::CheckCLITapped{});
    store->receive(act::CheckCLIResponse{}, [](EnrollmentState& s) { s.stage = stage(Stage::ready); });
    store->send(act::FindVaultsTapped{}, [](EnrollmentState& s) { s.stage = stage(Stage::findingVaults); });
    store->receive(act::VaultsResponse{harness.setup.vaults}, [&](EnrollmentState& s) {
        s.vaults = harness.setup.vaults;
        s.stage = stage(Stage::choosingVault);
    });
    // The two title fields are set through binding actions, as an input control would do it, and
    // must be set before the vault is selected because the title is used at that moment.
    store->send(store::BindingAction<EnrollmentState>::set<&EnrollmentState::usesAlternateTitle>(true),
                [](EnrollmentState& s) { s.usesAlternateTitle = true; });
    store->send(store::BindingAction<EnrollmentState>::set<&EnrollmentState::alternateTitle>(std::string("Ops Root")),
                [](EnrollmentState& s) { s.alternateTitle = "Ops Root"; });
    store->send(act::VaultSelected{"v1"}, [](EnrollmentState& s) { s.stage = EnrollmentStage::enrolling("v1"); });
    store->receive(act::ConfigureResponse{});
    store->receive(act::DelegateConfigured{});
    store->finish();
    EXPECT_EQ(harness.setup.calls, (std::vector<std::string>{"checkCLI", "listVaults", "enrollMac:v1,Ops Root"}));
}

// Only the messages of RealmEnrollmentFailure may pass through to the user. Whatever else is
// thrown ends in the generic text, and the flag is set just for the missing CLI.
TEST(EnrollmentFailure, KeepsTheCoresEnrollmentMessagesAndHidesEveryOtherText) {
    using schema::RealmEnrollmentFailure;
    for (const auto failure : {RealmEnrollmentFailure::forAnotherDevice, RealmEnrollmentFailure::unreadable,
                               RealmEnrollmentFailure::macRequiresSeparateToken}) {
        const auto made = EnrollmentFailure::from(std::make_exception_ptr(schema::RealmEnrollmentFailureError(failure)));
        EXPECT_EQ(made, (EnrollmentFailure{std::string(schema::message(failure)), false}));
    }
    EXPECT_EQ(EnrollmentFailure::from(std::make_exception_ptr(
                  EnrollmentAuthorizationError(EnrollmentAuthorizationErrorCode::cliNotInstalled))),
              cliMissing);
    EXPECT_EQ(EnrollmentFailure::from(std::make_exception_ptr(
                  EnrollmentAuthorizationError(EnrollmentAuthorizationErrorCode::wrongRootKey))),
              generic);
    EXPECT_EQ(EnrollmentFailure::from(std::make_exception_ptr(protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::deadline))),
              generic);
    // The text of a foreign exception must not show up in the failure, since it may hold details
    // that are not meant for the screen.
    EXPECT_EQ(EnrollmentFailure::from(std::make_exception_ptr(std::runtime_error("secret detail"))), generic);
    // An int is not derived from std::exception, so this case needs a handler that catches any
    // thrown type; with a handler for std::exception alone it would escape from the conversion.
    EXPECT_EQ(EnrollmentFailure::from(std::make_exception_ptr(7)), generic);
}

}  // namespace enrollment_stage_test
}  // namespace
}  // namespace velthor::app::onboarding
