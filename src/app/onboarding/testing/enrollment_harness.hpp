/*
 * Drives the enrollment feature from a test without real setup, clipboard or bundle. The harness
 * owns the loop and the scripts, and store() installs clients whose closures point back at those
 * scripts. A test therefore sets answers or failures on the harness members, before or between
 * actions, and reads the recorded calls from the same members. The harness has to outlive the
 * store it hands out.
 */
#pragma once
// The enrollment feature in a test store over scripted clients: the setup
// client records each call and answers what the test set (or throws the error
// set for that endpoint), optionally after a pause on the loop's clock; the
// clipboard is one text; the bundle's resource directory is a path or nothing.

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/clients/clipboard_client.hpp"
#include "app/onboarding/enrollment_feature.hpp"
#include "app/onboarding/setup_client.hpp"
#include "app/store/test_store.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::onboarding::testing {

struct ScriptedSetup {
    explicit ScriptedSetup(platform::async::Clock& clock) : clock(clock) {}

    platform::async::Clock& clock;
    std::vector<std::string> calls;
    std::vector<std::string> configured;  // the enrollments given to configure
    std::string publicKey = "2bNdR4xVwKey";
    std::vector<enrollment::MacEnrollmentVault> vaults;
    std::string issued = R"({"enrollment":"for the other device"})";
    std::exception_ptr failure;  // thrown by the next call, then cleared
    std::chrono::seconds pause{0};  // every call waits this long first

    // The closures capture `this`, so the script must stay in place while a client made from it is
    // in use.
    RealmSetupClient client() {
        return RealmSetupClient{
            .configure =
                [this](base::Bytes enrollment) {
                    return call("configure", std::string(enrollment.begin(), enrollment.end()));
                },
            .importToken = [this](base::SecretBytes) { return call("importToken", {}); },
            .publicKey = [this] { return answer<std::string>("publicKey", publicKey); },
            .removeToken = [this] { return call("removeToken", {}); },
            .checkCLI = [this] { return call("checkCLI", {}); },
            .enrollDevice =
                [this](std::string key, std::vector<std::string> roles) {
                    // Key "K" with roles approver and requester is recorded as
                    // "enrollDevice:K,approver,requester".
                    std::string detail = key;
                    for (const auto& role : roles)
                        detail += "," + role;
                    return answer<std::string>("enrollDevice:" + detail, issued);
                },
            .enrollMac = [this](std::string vaultID,
                                std::string title) { return call("enrollMac:" + vaultID + "," + title, {}); },
            .listVaults = [this] { return answer<std::vector<enrollment::MacEnrollmentVault>>("listVaults", vaults); },
        };
    }

private:
    // Arguments are taken by value so that the coroutine keeps its own copies across the pause.
    // The name is recorded before the pause, so a test can see a call that is still waiting; the
    // enrollment is recorded after it, even when the scripted failure then throws.
    asio::awaitable<void> call(std::string name, std::string enrollment) {
        calls.push_back(name);
        if (pause.count() > 0) co_await clock.sleepFor(pause);
        if (name == "configure") configured.push_back(std::move(enrollment));
        throwScripted();
    }
    // The value is copied when the endpoint is called, so a change a test makes during the pause
    // does not reach that answer.
    template <class T>
    asio::awaitable<T> answer(std::string name, T value) {
        calls.push_back(std::move(name));
        if (pause.count() > 0) co_await clock.sleepFor(pause);
        throwScripted();
        co_return value;
    }
    void throwScripted() {
        // Cleared before it is thrown, so one set failure hits one call and the next succeeds
        // unless it is set again.
        if (auto error = std::exchange(failure, nullptr)) std::rethrow_exception(error);
    }
};

struct ScriptedClipboard {
    std::optional<std::string> text;
    std::vector<std::string> writes;

    clients::ClipboardClient client() {
        return clients::ClipboardClient{
            .read = [this] { return text; },
            .write =
                [this](std::string written) {
                    // Copied here first, because the text is moved into `text` afterwards, where a
                    // later read finds it.
                    writes.push_back(written);
                    text = std::move(written);
                },
        };
    }
};

using EnrollmentTestStore = store::TestStore<EnrollmentState, EnrollmentAction>;

struct EnrollmentHarness {
    store::testing::IssueCapture issues;
    platform::async::TestLoop loop;
    // Built from loop.clock(), so `loop` has to stay declared above it.
    ScriptedSetup setup{loop.clock()};
    ScriptedClipboard clipboard;
    std::optional<std::filesystem::path> resources;

    // The resource closure reads `resources` when called, so a test may change it after the store
    // is built.
    std::unique_ptr<EnrollmentTestStore> store(EnrollmentState initial = {}) {
        return std::make_unique<EnrollmentTestStore>(loop, std::move(initial), enrollmentFeature(),
                                                     [this](store::DependencyValues& values) {
                                                         values.set<RealmSetupClient>(setup.client());
                                                         values.set<clients::ClipboardClient>(clipboard.client());
                                                         values.set<MainBundleResources>(MainBundleResources{
                                                             .resourceDirectory = [this] { return resources; }});
                                                     });
    }
};

// Everything but the stage keeps its default.
inline EnrollmentState inStage(EnrollmentStage::Case stage) {
    EnrollmentState state;
    state.stage.value = stage;
    return state;
}

}  // namespace velthor::app::onboarding::testing
