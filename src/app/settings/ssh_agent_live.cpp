// The live pieces of the SSH agent client: the update record's JSON, the core
// requests, keyporter's service under the service manager chosen at run time,
// the identity on a thread, and the dependency values.

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/settings/live_defaults.hpp"
#include "app/settings/ssh_agent_client.hpp"
#include "protocol/ssh_request.hpp"
#include "platform/async/blocking.hpp"
#include "platform/atomic_file.hpp"
#include "platform/bundle.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/service_manager/service_manager.hpp"
#include "platform/user_defaults.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app::settings {

namespace async = platform::async;

// Supplies the working pieces behind MacSSHAgentService: the stored update record, the two core
// requests, and the dependencies that shared() turns into the process's one service on first use.
// The live client and the launch-time reconciliation both reach that instance, so they meet the
// same busy flag. Stopping the service and computing the file identity go through runBlocking,
// while status reads and registration run directly in the caller. The record is written as JSON by
// encoded(), which leaves out unset members, and read back by decode(), which answers malformed
// text with an empty record.
std::string MacSSHAgentUpdateRecord::encoded() const {
    nlohmann::json object = nlohmann::json::object();
    if (appliedIdentity) object["appliedIdentity"] = *appliedIdentity;
    if (pendingIdentity) object["pendingIdentity"] = *pendingIdentity;
    if (pendingFromUpdate) object["pendingFromUpdate"] = *pendingFromUpdate;
    return object.dump();
}

MacSSHAgentUpdateRecord MacSSHAgentUpdateRecord::decode(std::string_view text) {
    // Checked before parsing, so oversized text costs no parse. Exactly 1024 bytes is still
    // accepted; 1025 gives the empty record.
    if (text.size() > maximumBytes) return {};
    // With the last argument false, bad JSON yields a discarded value instead of an exception,
    // which the next line turns into the empty record.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return {};
    MacSSHAgentUpdateRecord record;
    for (const auto& [key, value] : object.items()) {
        // Every member is optional: an explicit null is the member left out.
        if (value.is_null()) continue;
        if (key == "appliedIdentity" || key == "pendingIdentity") {
            // One member of the wrong type discards the whole record, including members already
            // read: an applied identity "a" beside a pending identity of 5 gives an empty record,
            // not half of one. Unknown keys match neither branch and are skipped.
            if (!value.is_string()) return {};
            (key == "appliedIdentity" ? record.appliedIdentity : record.pendingIdentity) = value.get<std::string>();
        } else if (key == "pendingFromUpdate") {
            if (!value.is_boolean()) return {};
            record.pendingFromUpdate = value.get<bool>();
        }
    }
    return record;
}

namespace {

constexpr std::chrono::seconds coreTimeout{60};

}  // namespace

std::function<asio::awaitable<protocol::SSHManagementResponse>(protocol::SSHManagementRequest)> macSSHExecute(
    clients::CorePerform perform) {
    // The coroutine reads `perform` from the closure rather than from its own frame, so the
    // returned function has to stay alive until the awaitable has finished.
    return [perform = std::move(perform)](protocol::SSHManagementRequest request)
               -> asio::awaitable<protocol::SSHManagementResponse> {
        const bool statusOrVaults = request.command == protocol::SSHCommand::status ||
                                    request.command == protocol::SSHCommand::vaults;
        // Refused before anything is encoded or sent. Because this is a coroutine, the error
        // reaches the caller when it awaits the result, not when it makes the call.
        if (request.vaultID || request.leaseSeconds || !statusOrVaults) {
            throw protocol::SSHManagementError(protocol::SSHManagementErrorCode::invalidRequest);
        }
        // Only status and vaults get past the check above, so starting from Status and replacing
        // it for vaults covers both.
        protocol::MacSSHCoreRequest::Operation operation = protocol::ssh_operation::Status{};
        if (request.command == protocol::SSHCommand::vaults) operation = protocol::ssh_operation::Vaults{};
        const protocol::MacSSHCoreRequest message(std::move(operation));
        base::Bytes body = message.encoded();
        const base::Bytes reply = co_await perform(std::move(body), coreTimeout, protocol::MacCoreClientRole::ui);
        co_return schema::decodeJsonData<protocol::SSHManagementResponse>(reply);
    };
}

std::function<asio::awaitable<void>(bool)> macSSHSetCoreEnabled(clients::CorePerform perform) {
    return [perform = std::move(perform)](bool enabled) -> asio::awaitable<void> {
        const protocol::MacSSHCoreRequest message(protocol::ssh_operation::Enabled{enabled});
        base::Bytes body = message.encoded();
        // The reply is dropped, so the caller learns of a failure only through an exception thrown
        // by `perform`.
        co_await perform(std::move(body), coreTimeout, protocol::MacCoreClientRole::ui);
    };
}

namespace {

MacSSHAgentService::Dependencies sshAgentLiveDependencies() {
    const auto directories = platform::UserDirectories::fromProcess();
    // Both paths stay empty when no bundle is found. They are assigned in order, so a bundle whose
    // program lookup fails leaves the root set and the program empty; that is why the definition
    // below tests each path on its own.
    std::filesystem::path bundleRoot;
    std::filesystem::path program;
    try {
        const auto bundle = platform::Bundle::current();
        bundleRoot = bundle.root();
        program = bundle.executable(platform::BundleExecutable::keyporter);
    } catch (const platform::BundleError&) {
        // Outside a bundle the service reads notFound (disabled) and the
        // identity fails: turning the agent on reports the failure.
    }
    const std::filesystem::path runtime = platform::runtimeDirectoryPath(directories);
    // The manager is chosen once here, and the closures below share ownership of the resulting
    // service, which keeps it alive as long as one of them exists. An empty program path is
    // replaced by one that is not expected to exist, so the definition never carries an empty
    // executable.
    std::shared_ptr<platform::ManagedService> service = platform::makeManagedService(
        platform::chooseServiceManager(directories),
        platform::ServiceDefinition{
            .name = "velthor-keyporter",
            .unitFile = bundleRoot / MacSSHAgentArtifact::unit,
            .executable = program.empty() ? std::filesystem::path("/nonexistent/keyporter") : program,
            .arguments = {},
            .lockFile = runtime / "keyporter.lock",
            // Started again when it fails, as its unit's Restart=on-failure does.
            .keeper = bundleRoot.empty() ? std::filesystem::path() : platform::serviceKeeperPath(bundleRoot),
        });
    const std::shared_ptr<platform::UserDefaults> defaults = settingsUserDefaults(directories);
    // An owned copy of the key, which the load and save closures each capture, so both work on the
    // same defaults entry.
    const std::string key(MacSSHAgentUpdateRecord::defaultsKey);
    clients::CorePerform perform = clients::liveCorePerform();
    // The registration closure asks the service for its status on each call and passes it on as a
    // number, so the values of the status enum must keep matching macSSHRegistration: 1 for
    // enabled, 2 for requiresApproval.
    return MacSSHAgentService::Dependencies{
        .registration = [service] { return macSSHRegistration(static_cast<int>(service->status())); },
        .registerAgent = [service] { service->registerService(); },
        .unregisterAgent = [service]() -> asio::awaitable<void> {
            // The job holds its own reference to the service, so the service cannot go away while
            // the blocking call is running.
            auto stop = [service] { service->unregisterService(); };
            co_await async::runBlocking<void>(std::move(stop));
        },
        .execute = macSSHExecute(perform),
        .setCoreEnabled = macSSHSetCoreEnabled(perform),
        .updates =
            MacSSHAgentUpdateTracking{
                .identity = [bundleRoot]() -> asio::awaitable<std::string> {
                    // The job carries its own copy of the bundle root. Program and unit file go in
                    // the first list, the debug file in the separate one for files that may be
                    // absent.
                    auto compute = [bundleRoot] {
                        return platform::artifactIdentity(
                            bundleRoot,
                            {std::string(MacSSHAgentArtifact::program), std::string(MacSSHAgentArtifact::unit)},
                            {std::string(MacSSHAgentArtifact::debugFile)});
                    };
                    co_return co_await async::runBlocking<std::string>(std::move(compute));
                },
                .load = [defaults, key]() -> MacSSHAgentUpdateRecord {
                    const auto value = defaults->get(key);
                    // A missing entry and one that is not text both count as nothing recorded yet.
                    if (!value || !value->is_string()) return {};
                    return MacSSHAgentUpdateRecord::decode(value->get_ref<const std::string&>());
                },
                .save =
                    [defaults, key](MacSSHAgentUpdateRecord record) {
                        // A record that cannot be encoded or stored is not written; the
                        // next reconciliation starts from the old one.
                        try {
                            // Encoding happens inside the try as well, because dump() throws on
                            // text that is not valid UTF-8.
                            defaults->set(key, record.encoded());
                        } catch (const nlohmann::json::exception&) {
                        } catch (const platform::UserDefaultsError&) {
                        }
                    },
            },
    };
}

}  // namespace

std::shared_ptr<MacSSHAgentService> MacSSHAgentService::shared() {
    // The static is initialised by the first call, and the language lets only one thread do it.
    // The bundle paths and the service manager found at that moment stay fixed for the rest of the
    // process. If building it throws, the next call tries again.
    static const std::shared_ptr<MacSSHAgentService> service = make(sshAgentLiveDependencies());
    return service;
}

// The service is looked up on each endpoint call, not when the client is made, so creating a
// client does not create the service.
MacSSHAgentClient MacSSHAgentClient::over(std::function<std::shared_ptr<MacSSHAgentService>()> service) {
    MacSSHAgentClient client;
    client.refresh = [service]() -> asio::awaitable<MacSSHSnapshot> {
        // The local pointer lives in the coroutine's frame and keeps the service alive until the
        // awaited work is done.
        const auto instance = service();
        co_return co_await instance->refresh();
    };
    client.setEnabled = [service](bool enabled) -> asio::awaitable<void> {
        const auto instance = service();
        co_await instance->setEnabled(enabled);
    };
    return client;
}

// Wrapping shared() in a lambda puts off building the live dependencies until an endpoint is first
// used.
MacSSHAgentClient MacSSHAgentClient::liveValue() { return over([] { return MacSSHAgentService::shared(); }); }

MacSSHAgentClient MacSSHAgentClient::testValue() {
    MacSSHAgentClient client;
    client.refresh = store::unimplemented<asio::awaitable<MacSSHSnapshot>()>("MacSSHAgentClient.refresh");
    client.setEnabled = store::unimplemented<asio::awaitable<void>(bool)>("MacSSHAgentClient.setEnabled");
    return client;
}

asio::awaitable<void> MacSSHAgentLifecycle::reconcileUpdate() {
    // When nothing has used the service yet, this call builds it, so the live dependencies may be
    // set up here at launch.
    const auto service = MacSSHAgentService::shared();
    co_await service->reconcileUpdate();
}

}  // namespace velthor::app::settings
