#include "core/assembly/core_services.hpp"

#include <chrono>
#include <utility>

#include "realm_presentation/core_log.hpp"
#include "core/approval/push_reconciler.hpp"
#include "core/assembly/core_realm_plugins.hpp"
#include "core/runtime/realm_push_stores.hpp"
#include "core/runtime/realm_runtime.hpp"
#include "core/runtime/realm_runtime_shared.hpp"
#include "core/runtime/service_account_token.hpp"
#include "core/runtime/service_account_token_client.hpp"
#include "core/runtime/token_domain.hpp"
#include "core/ssh/native_ssh.hpp"
#include "core/ssh/realm_ssh.hpp"
#include "core/ssh/ssh_core_controller.hpp"
#include "core/ssh/ssh_core_values.hpp"
#include "identity/identity_store.hpp"
#include "platform/failure.hpp"
#include "schema/failures.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::assembly {
namespace {

namespace asio = boost::asio;
using protocol::MacCoreClientRole;
using runtime::RealmRuntime;

// What the services refer to and must outlive them.
struct CoreParts {
    CoreRealmPlugins plugins;
    runtime::LiveRealmRuntime live;
};

// The three domains' handlers: each frame holds its service.
asio::awaitable<base::Bytes> realmDomain(CoreRealmPlugins plugins, std::shared_ptr<RealmRuntime> runtime,
                                         MacCoreClientRole role, base::Bytes request) {
    co_return co_await plugins.dispatch(std::move(runtime), role, std::move(request));
}

asio::awaitable<base::Bytes> sshDomain(std::shared_ptr<core::ssh::MacSSHCoreController> controller,
                                       MacCoreClientRole role, base::Bytes request) {
    co_return co_await controller->handleSSHCoreRequest(std::move(request), role);
}

asio::awaitable<base::Bytes> tokenDomain(std::shared_ptr<runtime::MacLocalTokenDispatcher> dispatcher,
                                         MacCoreClientRole role, base::Bytes request) {
    co_return co_await dispatcher->handle(role, std::move(request));
}

// The realm runtime's hook into the SSH side: every token change and every
// configuration reset empties the key leases, so no private key handed out
// under the old token or enrollment signs again without an approval.
asio::awaitable<void> invalidateKeyLeases(std::shared_ptr<std::weak_ptr<core::ssh::RealmSSHRuntime>> sshSide) {
    if (const auto side = sshSide->lock()) {
        co_await side->invalidateSSHLeases();
    }
}

// The SSH side's enrollment answer: the realm runtime's, whose cache the
// enrollment import and the configuration reset keep current.
asio::awaitable<bool> realmIsEnrolled(std::weak_ptr<RealmRuntime> weak) {
    const auto realm = weak.lock();
    if (!realm) throw schema::RealmRequestError::unavailable();
    co_return co_await realm->isEnrolled();
}

// Seconds since 1970 with their fraction: a lease ends when the approver's
// reuse window does, not up to a second later.
double fractionalSeconds(const platform::async::Clock& wall) {
    return std::chrono::duration<double>(wall.now().time_since_epoch()).count();
}

asio::awaitable<void> forwardStatuses(std::shared_ptr<core::approval::RealmPushReconciler> push, std::function<void()> onStatus) {
    const auto statuses = co_await push->statusStream();
    while (co_await statuses.next()) onStatus();
}

// The SSH core's saved setting; a setting that cannot be read (the defaults'
// file failed) starts the SSH core off, as an absent or undecodable one does,
// and the cause is logged by type and code.
core::ssh::SSHCoreConfiguration storedSSHConfiguration(const platform::UserDefaults& defaults) {
    try {
        return core::ssh::loadSSHCoreConfiguration(
            runtime::defaultsData(defaults, core::ssh::sshCoreConfigurationDefaultsKey));
    } catch (const platform::UserDefaultsError&) {
        realm_presentation::coreLog().error("ssh core configuration unreadable, the SSH core starts disabled: " +
                              platform::describeFailure(std::current_exception()));
        return {.enabled = false};
    }
}

// The SSH core's saved setting: written as JSON data under its key. A setting that does not encode stores nothing. One that cannot be written
// fails the switch with SSHCoreError(unavailable): the controller then keeps
// the setting it had, as the file still says.
void saveSSHConfiguration(platform::UserDefaults& defaults, const core::ssh::SSHCoreConfiguration& configuration) {
    base::Bytes data;
    try {
        data = schema::encodeJsonData(configuration);
    } catch (const schema::JsonEncodingError&) {
        return;
    }
    try {
        runtime::setDefaultsData(defaults, core::ssh::sshCoreConfigurationDefaultsKey, data);
    } catch (const platform::UserDefaultsError&) {
        platform::describeCodesOf<platform::UserDefaultsError>();
        realm_presentation::coreLog().error("ssh core setting not saved: " + platform::describeFailure(std::current_exception()));
        throw protocol::SSHCoreError(protocol::SSHCoreErrorCode::unavailable);
    }
}

}  // namespace

CoreServices assembleCoreServices(const CoreEnvironment& environment) {
    const auto parts = std::make_shared<CoreParts>();
    parts->plugins = environment.realmPlugins ? environment.realmPlugins(environment) : coreRealmPlugins(environment);
    const CoreRealmPlugins& plugins = parts->plugins;
    platform::async::Clock& continuous = environment.continuousClock;
    platform::async::Clock& wall = environment.wallClock;
    // The SSH side, once built below.
    const auto sshSide = std::make_shared<std::weak_ptr<core::ssh::RealmSSHRuntime>>();

    // The realm runtime, built the one way every process builds it.
    parts->live = runtime::makeLiveRealm({.executor = environment.executor,
                                          .continuousClock = &continuous,
                                          .wallClock = &wall,
                                          .keychain = &environment.keychain,
                                          .defaults = &environment.defaults,
                                          .directories = environment.directories,
                                          .bundleInfo = environment.bundleInfo,
                                          .sessions = plugins.sessions,
                                          .invalidateKeyLeases = [sshSide] { return invalidateKeyLeases(sshSide); }});
    const auto realm = parts->live.runtime;
    const auto push = parts->live.push;
    const auto native = parts->live.native;
    const runtime::RealmApprovalTokens tokens = parts->live.tokens;

    // The token domain.
    const auto tokenClient = runtime::liveServiceAccountTokenClient(
        [weak = std::weak_ptr<RealmRuntime>(realm)]() -> asio::awaitable<std::optional<std::string>> {
            const auto runtime = weak.lock();
            if (!runtime) co_return std::nullopt;
            co_return co_await runtime->enrolledRealm();
        },
        tokens);
    auto dispatcher = runtime::MacLocalTokenDispatcher::make(
        environment.executor, runtime::tokenDispatcherDependencies(realm, tokenClient, environment.apnsEnvironment));

    // The SSH core over the realm's SSH side.
    const auto sshSession = plugins.sshSession;
    auto sshRuntime = core::ssh::RealmSSHRuntime::make(
        environment.executor,
        {.monotonicClock = continuous,
         .wallSeconds = [&wall] { return fractionalSeconds(wall); },
         .session = [sshSession, weak = std::weak_ptr<RealmRuntime>(realm)] { return sshSession(weak.lock()); },
         .isEnrolled = [weak = std::weak_ptr<RealmRuntime>(realm)] { return realmIsEnrolled(weak); },
         .native = native});
    *sshSide = sshRuntime;
    platform::UserDefaults& defaults = environment.defaults;
    auto controller = core::ssh::MacSSHCoreController::make(
        environment.executor,
        {.configuration = storedSSHConfiguration(defaults),
         .socketPath = (environment.runtimeDirectory / "keyporter" / "agent.sock").string(),
         .realm = core::ssh::liveSSHCoreAPI(sshRuntime),
         .now = core::ssh::SSHCoreMonotonicClock::now,
         .save = [&defaults](const core::ssh::SSHCoreConfiguration& configuration) {
             saveSSHConfiguration(defaults, configuration);
         },
         .monotonicClock = continuous,
         .setupSocketDirectory = core::ssh::sshAgentSetupDirectory(environment.runtimeDirectory),
         .configPath = environment.sshConfigurationPath});

    host::CoreDomainHandlers handlers{
        .realm = [plugins, realm](MacCoreClientRole role, base::Bytes request) {
            return realmDomain(plugins, realm, role, std::move(request));
        },
        .ssh = [controller](MacCoreClientRole role, base::Bytes request) {
            return sshDomain(controller, role, std::move(request));
        },
        .token = [dispatcher](MacCoreClientRole role, base::Bytes request) {
            return tokenDomain(dispatcher, role, std::move(request));
        }};
    return {.realm = realm, .push = push, .ssh = sshRuntime, .handlers = std::move(handlers), .parts = parts};
}

host::MacBackgroundCore::Dependencies coreHostDependencies(const CoreServices& services,
                                                     std::shared_ptr<const platform::ipc::PeerPolicy> policy,
                                                     std::filesystem::path runtimeDirectory,
                                                     std::map<std::string, platform::FileDescriptor> inherited) {
    const auto realm = services.realm;
    const auto push = services.push;
    return {.handlers = services.handlers,
            .policy = std::move(policy),
            .runtimeDirectory = std::move(runtimeDirectory),
            .inherited = std::move(inherited),
            .notifications = platform::AppNotificationCenter::defaultCenter(),
            .startReplyRecovery = [realm] { return realm->startReplyRecovery(); },
            .refreshPush = [realm] { return realm->refreshPush(); },
            .pushStatuses = [push](std::function<void()> onStatus) { return forwardStatuses(push, std::move(onStatus)); }};
}

}  // namespace velthor::core::assembly
