// The clipboard flows of the enrollment feature: this device's setup request
// and the pasted enrollment (one at a time), another device's enrollment from
// its setup request, and the MCP setup instructions.
#include <gtest/gtest.h>

#include <fstream>

#include "app/onboarding/setup_texts.hpp"
#include "app/onboarding/testing/enrollment_harness.hpp"
#include "protocol/mac_core_identity.hpp"
#include "platform/testing/temp_directory.hpp"
#include "schema/failures.hpp"

namespace velthor::app::onboarding {
namespace {
namespace enrollment_exchange_test {

using namespace std::chrono_literals;
using Stage = EnrollmentStage::Case;
using testing::EnrollmentHarness;
namespace act = enrollment_action;

// What EnrollmentFailure::from yields for an error it has no specific text for: the generic
// message, with the flag for a missing CLI unset.
const EnrollmentFailure generic{std::string(enrollment_text::generic), false};

TEST(EnrollmentExchange, CopySetupRequestWritesThisDevicesRequestAndGuardsThePaste) {
    EnrollmentHarness harness;
    // Keeps the publicKey call in flight for a second, which leaves submitting set while the next
    // two actions are sent.
    harness.setup.pause = 1s;
    // Starts with an error so that the first tap can be seen to clear it.
    EnrollmentState initial;
    initial.error = "old";
    auto store = harness.store(initial);
    // The closure states the change the action is expected to make to the state; a send without
    // one expects no change.
    store->send(act::CopySetupTapped{}, [](EnrollmentState& s) {
        s.submitting = true;
        s.error.reset();
    });
    // While submitting, neither a second copy nor a paste starts anything.
    store->send(act::CopySetupTapped{});
    // The text contains a complete braces span, so the paste is turned down because of submitting
    // and not for want of an enrollment.
    store->send(act::EnrollmentPasted{std::string("{\"x\":1}")});
    store->advance(1s);
    store->receive(act::CopyResponse{}, [](EnrollmentState& s) {
        s.submitting = false;
        s.copied = true;
    });
    ASSERT_EQ(harness.clipboard.writes.size(), 1u);
    // Reads the written text back through the parser that the enrolling device uses, which ties
    // the two ends of the exchange together.
    const auto parsed = RealmEnrollmentInput::parseSetupRequest(harness.clipboard.writes[0]);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->devicePublicKey, "2bNdR4xVwKey");
    EXPECT_EQ(parsed->roles, (std::vector<std::string>{"approver", "requester"}));
    // A second copy keeps copied.
    harness.setup.pause = 0s;
    // The error is already clear and copied already true, so submitting is the one field that
    // changes here and in the response.
    store->send(act::CopySetupTapped{}, [](EnrollmentState& s) { s.submitting = true; });
    store->receive(act::CopyResponse{}, [](EnrollmentState& s) { s.submitting = false; });
    store->finish();
    // Two calls for three taps: the tap made while submitting did not reach the setup client.
    EXPECT_EQ(harness.setup.calls, (std::vector<std::string>{"publicKey", "publicKey"}));
}

TEST(EnrollmentExchange, AFailedCopyShowsItsMessageAndWritesNothing) {
    EnrollmentHarness harness;
    // This is not a RealmEnrollmentFailureError, so its own text is not used and the user sees the
    // generic message.
    harness.setup.failure = std::make_exception_ptr(protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::unavailable));
    auto store = harness.store();
    store->send(act::CopySetupTapped{}, [](EnrollmentState& s) { s.submitting = true; });
    store->receive(act::CopyResponse{generic}, [](EnrollmentState& s) {
        s.submitting = false;
        s.error = std::string(enrollment_text::generic);
    });
    store->finish();
    // The key is awaited before the clipboard is written, so a failure there leaves the clipboard
    // as it was.
    EXPECT_TRUE(harness.clipboard.writes.empty());
}

TEST(EnrollmentExchange, APasteWithoutAnEnrollmentSpanOnlySetsThePasteError) {
    // Covers no text, empty text, no braces, a closing brace before the opening one, and an
    // opening brace without a closing one.
    const std::optional<std::string> pastes[] = {std::nullopt, std::string(), std::string("no braces at all"),
                                                 std::string("} only then {"), std::string("{ never closed")};
    for (const auto& paste : pastes) {
        SCOPED_TRACE(paste.value_or("(no text)"));
        EnrollmentHarness harness;
        auto store = harness.store();
        // submitting stays false and no response follows, because the reducer returns before it
        // creates an effect.
        store->send(act::EnrollmentPasted{paste},
                    [](EnrollmentState& s) { s.error = std::string(enrollment_text::noEnrollmentInPaste); });
        store->finish();
        EXPECT_TRUE(harness.setup.calls.empty());
    }
}

TEST(EnrollmentExchange, APastedEnrollmentConfiguresTheCoreWithTheBracesSpan) {
    EnrollmentHarness harness;
    harness.setup.pause = 1s;
    auto store = harness.store();
    // The span runs from the first opening brace to the last closing one. The prose after the JSON
    // has braces of its own, so the span reaches as far as "{in}" and drops just " Velthor." at
    // the end.
    const std::string paste =
        "Here is the enrollment:\n```json\n{\"enrollment\":{\"device\":\"k\"}}\n```\nPaste it {in} Velthor.";
    store->send(act::EnrollmentPasted{paste}, [](EnrollmentState& s) { s.submitting = true; });
    // While the paste is being configured, the copy and the second paste are both ignored, which
    // is why calls holds a single "configure" below.
    store->send(act::CopySetupTapped{});
    store->send(act::EnrollmentPasted{paste});
    store->advance(1s);
    store->receive(act::ConfigureResponse{}, [](EnrollmentState& s) { s.submitting = false; });
    // Success is announced by a separate delegate action that follows the response and changes no
    // state itself.
    store->receive(act::DelegateConfigured{});
    store->finish();
    // The span goes to the core as it was cut, code fence included; the feature does not check
    // that it is JSON.
    EXPECT_EQ(harness.setup.configured,
              std::vector<std::string>{"{\"enrollment\":{\"device\":\"k\"}}\n```\nPaste it {in}"});
    EXPECT_EQ(harness.setup.calls, std::vector<std::string>{"configure"});
}

TEST(EnrollmentExchange, ARefusedPasteShowsTheCoresMessageAndMovesToChoosingVault) {
    EnrollmentHarness harness;
    // This error type carries a message for the user, so that text is shown in place of the
    // generic one.
    harness.setup.failure = std::make_exception_ptr(
        schema::RealmEnrollmentFailureError(schema::RealmEnrollmentFailure::forAnotherDevice));
    auto store = harness.store();  // the CLI flow never ran
    // "{}" is the shortest text that counts as a span, enough to get past the paste check and
    // reach the core.
    store->send(act::EnrollmentPasted{std::string("{}")}, [](EnrollmentState& s) { s.submitting = true; });
    const std::string message(schema::message(schema::RealmEnrollmentFailure::forAnotherDevice));
    store->receive(act::ConfigureResponse{EnrollmentFailure{message, false}}, [&](EnrollmentState& s) {
        s.submitting = false;
        s.error = message;
        // The stage changes although no vault was ever listed, because pasting and enrolling
        // through a vault share one response.
        s.stage = {Stage::choosingVault, {}};
    });
}

TEST(EnrollmentExchange, AnotherDevicesSetupRequestFromTheClipboard) {
    const std::string request = RealmEnrollmentInput::setupRequestText("OtherKey", {identity::RealmRole::approver});
    // The first three rows stop before the setup client is called, so calls stays empty. A request
    // naming just the requester role is refused like unreadable text. The admin row is bare JSON
    // with its keys in another order, and its roles are passed on in the order given.
    const struct {
        const char* what;
        std::optional<std::string> clipboard;
        bool enrollFails;
        std::string status;
        std::vector<std::string> calls;
    } rows[] = {
        {"empty clipboard", std::nullopt, false, std::string(enrollment_text::noSetupRequest), {}},
        {"not a setup request", std::string("hello"), false, std::string(enrollment_text::noSetupRequest), {}},
        {"requester only", std::string(R"({"devicePublicKey":"k","protocolVersion":3,"roles":["requester"]})"), false,
         std::string(enrollment_text::noSetupRequest), {}},
        {"issued", request, false, std::string(enrollment_text::deviceEnrolled), {"enrollDevice:OtherKey,approver"}},
        {"bare JSON with admin", std::string(R"({"roles":["approver","admin"],"devicePublicKey":"k2","protocolVersion":3})"),
         false, std::string(enrollment_text::deviceEnrolled), {"enrollDevice:k2,approver,admin"}},
        {"the core refuses", request, true, std::string(enrollment_text::deviceFailed),
         {"enrollDevice:OtherKey,approver"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EnrollmentHarness harness;
        harness.clipboard.text = row.clipboard;
        if (row.enrollFails) {
            // The core's reason has a message of its own, but the expected status is the fixed
            // deviceFailed text.
            harness.setup.failure =
                std::make_exception_ptr(schema::RealmEnrollmentFailureError(schema::RealmEnrollmentFailure::unreadable));
        }
        auto store = harness.store();
        store->send(act::PasteDeviceSetupTapped{}, [](EnrollmentState& s) { s.enrollingDevice = true; });
        // Ignored while enrollingDevice is set; a second enrollment would add another entry to
        // calls.
        store->send(act::PasteDeviceSetupTapped{});
        store->receive(act::DeviceResponse{row.status}, [&](EnrollmentState& s) {
            s.enrollingDevice = false;
            s.deviceStatus = row.status;
        });
        store->finish();
        EXPECT_EQ(harness.setup.calls, row.calls);
        const bool issued = row.status == enrollment_text::deviceEnrolled;
        // The clipboard is written on success alone, so after a refusal it still holds the other
        // device's request.
        EXPECT_EQ(harness.clipboard.writes,
                  issued ? std::vector<std::string>{harness.setup.issued} : std::vector<std::string>{});
    }
}

void writeScript(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before a test looks for it.
    std::ofstream(directory / "velthor-mcp.mjs") << "// script\n";
}

TEST(EnrollmentExchange, CopyMCPWritesTheBundlesInstructionsOrSaysTheyAreMissing) {
    platform::testing::TempDirectory bundle;
    writeScript(bundle / "with");
    std::filesystem::create_directories(bundle / "without");
    const struct {
        const char* what;
        std::optional<std::filesystem::path> resources;
        std::string_view status;
    } rows[] = {
        {"no bundle", std::nullopt, enrollment_text::mcpUnavailable},
        {"no script", bundle / "without", enrollment_text::mcpUnavailable},
        {"script", bundle / "with", enrollment_text::mcpCopied},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EnrollmentHarness harness;
        harness.resources = row.resources;
        auto store = harness.store();
        // The tap sets no busy flag, so the state first changes when the response arrives.
        store->send(act::CopyMCPTapped{});
        store->receive(act::DeviceResponse{std::string(row.status)},
                       [&](EnrollmentState& s) { s.deviceStatus = std::string(row.status); });
        store->finish();
        // The expected text comes from the same function the feature uses, so this checks that the
        // instructions reach the clipboard and not how they are worded.
        const auto expected = mcpSetupInstructions(row.resources);
        EXPECT_EQ(harness.clipboard.writes, expected ? std::vector<std::string>{*expected} : std::vector<std::string>{});
    }
}

TEST(EnrollmentExchange, AnMCPCopyDuringADeviceEnrollmentClearsTheFlagAndIsOverwrittenLater) {
    platform::testing::TempDirectory bundle;
    writeScript(bundle.path());
    EnrollmentHarness harness;
    harness.resources = bundle.path();
    harness.clipboard.text = RealmEnrollmentInput::setupRequestText("OtherKey", {identity::RealmRole::approver});
    // Holds the device enrollment open for five seconds, so the MCP copy finishes first.
    harness.setup.pause = 5s;
    auto store = harness.store();
    store->send(act::PasteDeviceSetupTapped{}, [](EnrollmentState& s) { s.enrollingDevice = true; });
    store->send(act::CopyMCPTapped{});
    // Both flows answer with DeviceResponse, and that response clears enrollingDevice whichever
    // flow sent it.
    store->receive(act::DeviceResponse{std::string(enrollment_text::mcpCopied)}, [](EnrollmentState& s) {
        s.enrollingDevice = false;
        s.deviceStatus = std::string(enrollment_text::mcpCopied);
    });
    store->advance(5s);
    // The flag is already false by now, so the late answer changes just the status.
    store->receive(act::DeviceResponse{std::string(enrollment_text::deviceEnrolled)},
                   [](EnrollmentState& s) { s.deviceStatus = std::string(enrollment_text::deviceEnrolled); });
    store->finish();
    ASSERT_EQ(harness.clipboard.writes.size(), 2u);
    // The enrollment is written second and so replaces the MCP instructions on the clipboard.
    EXPECT_EQ(harness.clipboard.writes[1], harness.setup.issued);
}

TEST(EnrollmentExchange, UnderTheTestValuesEveryEndpointFailsAsUnavailable) {
    platform::async::TestLoop loop;
    store::testing::IssueCapture issues;
    // Built without the harness, so no dependency is replaced and the clients are the ones their
    // test values provide.
    store::TestStore<EnrollmentState, EnrollmentAction> store(loop, EnrollmentState{}, enrollmentFeature());
    store.send(act::CheckCLITapped{});
    store.receive(act::CheckCLIResponse{generic}, [](EnrollmentState& s) {
        s.stage = {Stage::cliUnavailable, {}};
        s.error = std::string(enrollment_text::generic);
    });
    // The clipboard read is the endpoint reported here. It yields no text, so the flow ends with
    // noSetupRequest before it would need the setup client.
    issues.expect("Unimplemented: 'ClipboardClient.read'");
    store.send(act::PasteDeviceSetupTapped{}, [](EnrollmentState& s) { s.enrollingDevice = true; });
    store.receive(act::DeviceResponse{std::string(enrollment_text::noSetupRequest)}, [](EnrollmentState& s) {
        s.enrollingDevice = false;
        s.deviceStatus = std::string(enrollment_text::noSetupRequest);
    });
}

}  // namespace enrollment_exchange_test
}  // namespace
}  // namespace velthor::app::onboarding
