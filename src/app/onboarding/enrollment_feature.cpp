/*
 * Runs the enrollment screen as a reducer with effects. An action changes EnrollmentState at once
 * and may return an effect; the effect calls the setup client or the clipboard and sends a
 * response action, which the reducer turns into the next state. Two flags and the stage keep work
 * from overlapping: submitting covers this device's copy and paste, enrollingDevice covers the
 * enrollment of another device, and the stage orders the path from CLI check to vault list to
 * enrolling. Errors become an EnrollmentFailure or a fixed status text before they reach the
 * state. The stream operators at the end print states and actions for test failures.
 */
#include "app/onboarding/enrollment_feature.hpp"

#include <functional>
#include <utility>

#include "app/clients/clipboard_client.hpp"
#include "app/onboarding/setup_client.hpp"
#include "app/onboarding/setup_texts.hpp"
#include "enrollment/enrollment_error.hpp"
#include "identity/protocol_values.hpp"
#include "platform/async/errors.hpp"
#include "platform/bundle.hpp"
#include "schema/failures.hpp"
#include "platform/failure.hpp"

namespace velthor::app::onboarding {

namespace {

namespace act = enrollment_action;
using Act = store::Effect<EnrollmentAction>;
using Stage = EnrollmentStage::Case;

// Each effect ends in exactly one response; a cancelled one sends nothing.
void respond(const store::Send<EnrollmentAction>& send, EnrollmentAction action) {
    // Checked right before sending, so an effect cancelled while its call was running does not
    // change a state that has moved on.
    if (!send.isCancelled()) send(std::move(action));
}

using Work = std::function<asio::awaitable<void>()>;

// Runs `work` and answers Response with its outcome.
template <class Response>
asio::awaitable<void> runOutcome(store::Send<EnrollmentAction> send, Work work) {
    // The exception is carried out of the handler because C++ does not allow co_await inside a
    // catch block, and the cancellation check below has to be awaited.
    std::exception_ptr error;
    try {
        // work is a by-value parameter, so the coroutine frame keeps the clients captured in it
        // alive until the awaited call ends.
        co_await work();
    } catch (...) {
        error = std::current_exception();
    }
    // Has to come before the outcome is built; otherwise the effect's own cancellation would be
    // reported to the user as a failure.
    co_await platform::rethrowIfOwnCancellation(error);
    // An outcome left empty means success.
    act::Outcome outcome;
    if (error) outcome = EnrollmentFailure::from(error);
    respond(send, Response{std::move(outcome)});
}

// Wraps a single awaited call as an effect that answers with Response. makeWork is called when the
// effect runs, so the clients are taken from the dependency values of that run and not when the
// reducer returns the effect.
template <class Response>
Act outcomeEffect(std::function<Work(const store::DependencyValues&)> makeWork) {
    return Act::run(
        [makeWork = std::move(makeWork)](store::Send<EnrollmentAction> send, const store::DependencyValues& values) {
            return runOutcome<Response>(std::move(send), makeWork(values));
        });
}

// This device's setup request onto the clipboard.
asio::awaitable<void> copySetupRequest(RealmSetupClient setup, clients::ClipboardClient clipboard) {
    // If this throws, the clipboard is not touched and runOutcome reports the failure.
    const std::string key = co_await setup.publicKey();
    std::string text =
        RealmEnrollmentInput::setupRequestText(key, {identity::RealmRole::approver, identity::RealmRole::requester});
    clipboard.write(std::move(text));
}

// Follows the same steps as runOutcome, but is written out because its success carries the vault
// list, which an Outcome has no room for.
asio::awaitable<void> runListVaults(store::Send<EnrollmentAction> send, RealmSetupClient setup) {
    std::exception_ptr error;
    std::vector<enrollment::MacEnrollmentVault> vaults;
    try {
        vaults = co_await setup.listVaults();
    } catch (...) {
        error = std::current_exception();
    }
    co_await platform::rethrowIfOwnCancellation(error);
    if (error) {
        respond(send, act::VaultsResponse{EnrollmentFailure::from(error)});
    } else {
        respond(send, act::VaultsResponse{std::move(vaults)});
    }
}

// The other device's setup request from the clipboard; its enrollment back onto it.
asio::awaitable<void> runEnrollDevice(store::Send<EnrollmentAction> send, RealmSetupClient setup,
                                      clients::ClipboardClient clipboard) {
    // The clipboard is read when the effect runs, which keeps the reducer free of outside calls.
    const std::optional<std::string> text = clipboard.read();
    std::optional<RealmEnrollmentInput::SetupRequest> request;
    if (text) request = RealmEnrollmentInput::parseSetupRequest(*text);
    // An empty clipboard and text that does not parse get the same answer, and the setup client is
    // not called for either.
    if (!request) {
        respond(send, act::DeviceResponse{std::string(enrollment_text::noSetupRequest)});
        co_return;
    }
    std::exception_ptr error;
    std::string enrollment;
    try {
        // The request's fields are moved from here, so request must not be read after this call.
        enrollment = co_await setup.enrollDevice(std::move(request->devicePublicKey), std::move(request->roles));
    } catch (...) {
        error = std::current_exception();
    }
    co_await platform::rethrowIfOwnCancellation(error);
    if (error) {
        // The error's own text is never shown.
        respond(send, act::DeviceResponse{std::string(enrollment_text::deviceFailed)});
        co_return;
    }
    // Written before the response is sent, so the enrollment is on the clipboard by the time the
    // status says so.
    clipboard.write(std::move(enrollment));
    respond(send, act::DeviceResponse{std::string(enrollment_text::deviceEnrolled)});
}

asio::awaitable<void> runCopyMCP(store::Send<EnrollmentAction> send, clients::ClipboardClient clipboard,
                                 MainBundleResources bundle) {
    // Empty when there is no resource directory or the script is not in it; the clipboard then
    // keeps its content.
    std::optional<std::string> text = mainBundleMCPSetupInstructions(bundle);
    if (!text) {
        respond(send, act::DeviceResponse{std::string(enrollment_text::mcpUnavailable)});
        co_return;
    }
    clipboard.write(std::move(*text));
    respond(send, act::DeviceResponse{std::string(enrollment_text::mcpCopied)});
}

Act copySetup() {
    return outcomeEffect<act::CopyResponse>([](const store::DependencyValues& values) -> Work {
        return [setup = values.get<RealmSetupClient>(), clipboard = values.get<clients::ClipboardClient>()] {
            return copySetupRequest(setup, clipboard);
        };
    });
}

// Sends the pasted span to the core. The inner lambda copies the text instead of moving it,
// because the outer one is const when called and may be invoked again.
Act configure(std::string enrollment) {
    return outcomeEffect<act::ConfigureResponse>([enrollment = std::move(enrollment)](
                                                     const store::DependencyValues& values) -> Work {
        return [setup = values.get<RealmSetupClient>(), enrollment] {
            // A plain copy of the characters into bytes; whether they form a valid enrollment is
            // left to configure.
            return setup.configure(base::Bytes(enrollment.begin(), enrollment.end()));
        };
    });
}

// Answers with ConfigureResponse, as configure does, so enrolling through a vault and pasting an
// enrollment share the same success and failure handling in the reducer.
Act enrollMac(std::string vaultID, std::string itemTitle) {
    return outcomeEffect<act::ConfigureResponse>([vaultID = std::move(vaultID), itemTitle = std::move(itemTitle)](
                                                     const store::DependencyValues& values) -> Work {
        return [setup = values.get<RealmSetupClient>(), vaultID, itemTitle] {
            return setup.enrollMac(vaultID, itemTitle);
        };
    });
}

Act checkCLI() {
    return outcomeEffect<act::CheckCLIResponse>([](const store::DependencyValues& values) -> Work {
        return [setup = values.get<RealmSetupClient>()] { return setup.checkCLI(); };
    });
}

Act listVaults() {
    return Act::run([](store::Send<EnrollmentAction> send, const store::DependencyValues& values) {
        return runListVaults(std::move(send), values.get<RealmSetupClient>());
    });
}

Act enrollDevice() {
    return Act::run([](store::Send<EnrollmentAction> send, const store::DependencyValues& values) {
        return runEnrollDevice(std::move(send), values.get<RealmSetupClient>(), values.get<clients::ClipboardClient>());
    });
}

Act copyMCP() {
    return Act::run([](store::Send<EnrollmentAction> send, const store::DependencyValues& values) {
        return runCopyMCP(std::move(send), values.get<clients::ClipboardClient>(), values.get<MainBundleResources>());
    });
}

// A missing CLI gets its own stage wherever it is discovered; any other failure goes to the stage
// the caller names. For a failed vault search that is ready, so the user can try again.
Stage failedStage(const EnrollmentFailure& failure, Stage otherwise) {
    return failure.cliMissing ? Stage::cliMissing : otherwise;
}

// Joins the lambdas into one callable, and std::visit picks the one that matches the action's
// type. There is no catch-all lambda, so an action type added without a handler fails to compile
// in both the reducer and the printer.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---- dependencies and values ----

MainBundleResources MainBundleResources::liveValue() {
    // The bundle is looked up on each call. A BundleError becomes an empty directory, which the
    // user sees as the mcpUnavailable status; other exceptions pass through.
    return MainBundleResources{.resourceDirectory = []() -> std::optional<std::filesystem::path> {
        try {
            return platform::Bundle::current().shareDirectory();
        } catch (const platform::BundleError&) {
            return std::nullopt;
        }
    }};
}

// Reports an issue naming the endpoint when a test calls it without replacing it, then returns no
// directory.
MainBundleResources MainBundleResources::testValue() {
    return MainBundleResources{
        .resourceDirectory = store::unimplemented<std::optional<std::filesystem::path>()>(
            "MainBundleResources.resourceDirectory", std::optional<std::filesystem::path>())};
}

std::optional<std::string> mainBundleMCPSetupInstructions(const MainBundleResources& bundle) {
    // An empty std::function throws when it is called, so a bundle whose endpoint was not set
    // counts as having no directory.
    return mcpSetupInstructions(bundle.resourceDirectory ? bundle.resourceDirectory() : std::nullopt);
}

std::string EnrollmentState::itemTitle() const {
    // With the switch off the default title is used, whatever was typed. With it on, " Work "
    // becomes "Work" and a title of spaces becomes empty, which VaultSelected refuses.
    if (!usesAlternateTitle) return std::string(defaultRealmItemTitle);
    return std::string(trimWhitespaceAndNewlines(alternateTitle));
}

EnrollmentFailure EnrollmentFailure::from(const std::exception_ptr& error) {
    // Only this error type has text meant for the user, and it never points to a missing CLI.
    if (const auto* failure = platform::failureAs<schema::RealmEnrollmentFailureError>(error)) {
        return {std::string(failure->message()), false};
    }
    // Any other error shows the generic text, and the flag is set just for the code
    // cliNotInstalled. An IPC error, for example, gives the generic text and false.
    return {std::string(enrollment_text::generic),
            platform::codeOf<enrollment::EnrollmentAuthorizationError>(error) ==
                enrollment::EnrollmentAuthorizationErrorCode::cliNotInstalled};
}

// ---- the reducer ----

store::Effect<EnrollmentAction> enrollmentReduce(EnrollmentState& state, const EnrollmentAction& action) {
    return std::visit(
        Overloaded{
            [&](const store::BindingAction<EnrollmentState>&) { return Act::none(); },
            [&](const act::CopySetupTapped&) {
                // The flag is shared with EnrollmentPasted, so a copy and a paste cannot run at
                // the same time.
                if (state.submitting) return Act::none();
                state.submitting = true;
                state.error.reset();
                return copySetup();
            },
            [&](const act::CopyResponse& a) {
                state.submitting = false;
                if (a.failure) {
                    // A failed copy leaves copied as it was, so an earlier success stays visible
                    // beside the error.
                    state.error = a.failure->message;
                } else {
                    state.copied = true;
                }
                return Act::none();
            },
            [&](const act::EnrollmentPasted& a) {
                if (state.submitting) return Act::none();
                std::optional<std::string> span;
                if (a.text) span = enrollmentSpan(*a.text);
                // Reached both when the clipboard had no text and when the text had no braces
                // span. Returning here leaves submitting false, so the user can paste again at
                // once.
                if (!span) {
                    state.error = std::string(enrollment_text::noEnrollmentInPaste);
                    return Act::none();
                }
                // Set before the effect is returned, so a tap handled before the response already
                // finds the flag up.
                state.submitting = true;
                state.error.reset();
                return configure(std::move(*span));
            },
            [&](const act::ConfigureResponse& a) {
                state.submitting = false;
                // Success leaves the stage alone and goes on as a delegate action, which this
                // reducer ignores; it is there for whoever embeds the feature.
                if (!a.failure) return Act::send(act::DelegateConfigured{});
                state.error = a.failure->message;
                // Also the way back from enrolling: if enrolling with vault "v" fails, the stage
                // returns to choosingVault with state.vaults still filled, so another vault can be
                // picked.
                state.stage = {Stage::choosingVault, {}};
                return Act::none();
            },
            [&](const act::CheckCLITapped&) {
                state.stage = {Stage::checkingCLI, {}};
                return checkCLI();
            },
            [&](const act::CheckCLIResponse& a) {
                if (a.failure) {
                    // The stage becomes cliMissing if the CLI is not installed and cliUnavailable
                    // for any other reason.
                    state.stage = {failedStage(*a.failure, Stage::cliUnavailable), {}};
                    state.error = a.failure->message;
                } else {
                    state.stage = {Stage::ready, {}};
                    state.error.reset();
                }
                return Act::none();
            },
            [&](const act::FindVaultsTapped&) {
                // Needs a successful CLI check first. It also stops a second tap, because the
                // stage is findingVaults until the response arrives.
                if (!state.stage.is(Stage::ready)) return Act::none();
                state.stage = {Stage::findingVaults, {}};
                state.error.reset();
                return listVaults();
            },
            [&](const act::VaultsResponse& a) {
                if (const auto* failure = std::get_if<EnrollmentFailure>(&a.result)) {
                    state.error = failure->message;
                    // Leaves findingVaults in either case; going back to ready is what lets the
                    // search be repeated.
                    state.stage = {failedStage(*failure, Stage::ready), {}};
                    return Act::none();
                }
                state.vaults = std::get<std::vector<enrollment::MacEnrollmentVault>>(a.result);
                // An empty list is a successful answer but offers nothing to choose, so it returns
                // to ready with a message instead of opening an empty choice.
                if (state.vaults.empty()) {
                    state.stage = {Stage::ready, {}};
                    state.error = std::string(enrollment_text::noVaults);
                } else {
                    state.stage = {Stage::choosingVault, {}};
                    state.error.reset();
                }
                return Act::none();
            },
            [&](const act::VaultSelected& a) {
                // Read once, so the title that is checked is the title that is sent to enrollMac.
                std::string title = state.itemTitle();
                if (!state.stage.is(Stage::choosingVault) || title.empty()) return Act::none();
                // Leaving choosingVault is what blocks a second selection; this path does not set
                // submitting.
                state.stage = EnrollmentStage::enrolling(a.vaultID);
                return enrollMac(a.vaultID, std::move(title));
            },
            [&](const act::PasteDeviceSetupTapped&) {
                // Separate from submitting, so another device can be enrolled while this device's
                // own copy or paste is running.
                if (state.enrollingDevice) return Act::none();
                state.enrollingDevice = true;
                return enrollDevice();
            },
            [&](const act::CopyMCPTapped&) { return copyMCP(); },
            [&](const act::DeviceResponse& a) {
                // Sent by both the device enrollment and the MCP copy. The status shown is the one
                // that arrived last.
                state.enrollingDevice = false;
                state.deviceStatus = a.status;
                return Act::none();
            },
            [&](const act::DelegateConfigured&) { return Act::none(); },
        },
        action);
}

store::Reducer<EnrollmentState, EnrollmentAction> enrollmentFeature() {
    // The reducer above does nothing for binding actions, so edits to bound fields such as the
    // alternate title depend on the binding reducer being combined here.
    return store::combine<EnrollmentState, EnrollmentAction>(store::bindingReducer<EnrollmentState, EnrollmentAction>(),
                                                     &enrollmentReduce);
}

// ---- printing (test failures) ----

namespace {

std::string_view stageName(Stage stage) {
    // There is no default, so compilers that check enum switches can warn about a new stage. The
    // last case leaves the switch, which gives the function a return on every path.
    switch (stage) {
        case Stage::enrolling: return "enrolling";
        case Stage::checkingCLI: return "checkingCLI";
        case Stage::cliMissing: return "cliMissing";
        case Stage::cliUnavailable: return "cliUnavailable";
        case Stage::ready: return "ready";
        case Stage::findingVaults: return "findingVaults";
        case Stage::choosingVault: break;
    }
    return "choosingVault";
}

// Quotes the text when there is one, so an empty string prints as "" and can be told from a
// missing value, printed as nil.
void printOptional(std::ostream& out, const std::optional<std::string>& text) {
    if (text) {
        out << '"' << *text << '"';
    } else {
        out << "nil";
    }
}

void printFailure(std::ostream& out, const act::Outcome& outcome) {
    if (outcome) {
        // The flag is printed too, because two failures with the same message can still differ in
        // it and lead to different stages.
        out << "(failure \"" << outcome->message << "\"" << (outcome->cliMissing ? " cliMissing" : "") << ")";
    } else {
        out << "(success)";
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const EnrollmentState& state) {
    out << "{copied " << state.copied << ", error ";
    printOptional(out, state.error);
    out << ", submitting " << state.submitting << ", stage " << stageName(state.stage.value);
    // The vault id is printed just for the enrolling stage, the one the reducer creates with an
    // id.
    if (state.stage.is(Stage::enrolling)) out << '(' << state.stage.vaultID << ')';
    out << ", vaults [";
    for (const auto& vault : state.vaults) out << vault.id << ':' << vault.name << ' ';
    out << "], usesAlternateTitle " << state.usesAlternateTitle << ", alternateTitle \"" << state.alternateTitle
        << "\", deviceStatus ";
    printOptional(out, state.deviceStatus);
    return out << ", enrollingDevice " << state.enrollingDevice << '}';
}

std::ostream& operator<<(std::ostream& out, const EnrollmentAction& action) {
    std::visit(Overloaded{
                   [&](const store::BindingAction<EnrollmentState>&) { out << "binding"; },
                   [&](const act::EnrollmentPasted& a) {
                       out << "enrollmentPasted ";
                       printOptional(out, a.text);
                   },
                   [&](const act::CopyResponse& a) { printFailure(out << "copyResponse ", a.failure); },
                   [&](const act::ConfigureResponse& a) { printFailure(out << "configureResponse ", a.failure); },
                   [&](const act::CheckCLIResponse& a) { printFailure(out << "checkCLIResponse ", a.failure); },
                   [&](const act::VaultsResponse& a) {
                       out << "vaultsResponse ";
                       if (const auto* failure = std::get_if<EnrollmentFailure>(&a.result)) {
                           // The failure is converted to an Outcome that holds a value, so this
                           // prints the failure form and never "(success)".
                           printFailure(out, *failure);
                       } else {
                           // Index 0 has to stay the vault list in the variant; the reducer reads
                           // the same value by type instead. The printed form gives the count and
                           // not the names.
                           out << std::get<0>(a.result).size() << " vault(s)";
                       }
                   },
                   [&](const act::VaultSelected& a) { out << "vaultSelected " << a.vaultID; },
                   [&](const act::DeviceResponse& a) { out << "deviceResponse \"" << a.status << '"'; },
                   [&](const act::CopySetupTapped&) { out << "copySetupTapped"; },
                   [&](const act::DelegateConfigured&) { out << "delegate(configured)"; },
                   [&](const act::CheckCLITapped&) { out << "checkCLITapped"; },
                   [&](const act::FindVaultsTapped&) { out << "findVaultsTapped"; },
                   [&](const act::PasteDeviceSetupTapped&) { out << "pasteDeviceSetupTapped"; },
                   [&](const act::CopyMCPTapped&) { out << "copyMCPTapped"; },
               },
               action);
    return out;
}

}  // namespace velthor::app::onboarding
