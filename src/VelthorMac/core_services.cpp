/*
 * Wires the core's stores, push reconciler, realm runtime, token dispatcher and SSH controller
 * together, and gives the host the closures it calls. The order of construction matters: the
 * runtime takes the reconciler, and the token and SSH sides take the runtime. Closures made before
 * the runtime exists reach it through a weak pointer that is filled in afterwards. A request goes
 * from a domain handler into a small coroutine whose frame keeps the service alive until the
 * reply. Clocks and defaults are captured by reference, so the environment's objects must outlive
 * the services.
 */
#include "VelthorMac/core_services.hpp"

#include <chrono>
#include <utility>

#include "VelthorCore/push_reconciler.hpp"
#include "VelthorCore/push_registration_journal.hpp"
#include "VelthorMac/core_realm_plugins.hpp"
#include "VelthorRuntime/realm_push_stores.hpp"
#include "VelthorRuntime/realm_runtime.hpp"
#include "VelthorRuntime/service_account_token.hpp"
#include "VelthorRuntime/service_account_token_client.hpp"
#include "VelthorRuntime/token_domain.hpp"
#include "VelthorSSHCore/native_ssh.hpp"
#include "VelthorSSHCore/realm_ssh.hpp"
#include "VelthorSSHCore/ssh_core_controller.hpp"
#include "VelthorSSHCore/ssh_core_values.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "identity/identity_store.hpp"
#include "realm-presentation/broker_client.hpp"
#include "schema/failures.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app {
namespace {

namespace asio = boost::asio;
using ipc::MacCoreClientRole;
using runtime::RealmRuntime;

// What the services refer to and must outlive them.
struct CoreParts {
    // The identity store and the token storage work over the same secret store, while the journal
    // takes a folder in application support and the defaults.
    CoreParts(const CoreEnvironment& environment)
        : identity(std::make_shared<identity::RealmIdentityStore>(environment.executor, environment.keychain,
                                                                  environment.wallClock)),
          tokenStorage(std::make_shared<runtime::ServiceAccountTokenStorage>(
              runtime::ServiceAccountTokenStorage::Items::secretStore(environment.keychain))),
          journal(core::PushJournalFolder::inApplicationSupport(environment.directories), environment.defaults),
          http(std::make_shared<platform::http::HTTPClient>(environment.continuousClock)) {}

    std::shared_ptr<identity::RealmIdentityStore> identity;
    std::shared_ptr<runtime::ServiceAccountTokenStorage> tokenStorage;
    // Reached through the reconciler's load and save closures, each of which holds the parts and
    // so keeps the journal alive.
    runtime::RealmPushJournal journal;
    // One client serves each broker registration; registerAtBroker makes a new broker client
    // around it per call.
    std::shared_ptr<platform::http::HTTPClient> http;
    // The runtime, for closures made before it exists.
    std::weak_ptr<RealmRuntime> runtime;
};

// Answers false when the runtime is not set yet or already gone, and when no realm is enrolled,
// because tokens are read by realm name. The parts are passed by value so that they last across
// the awaits.
asio::awaitable<bool> tokenPresent(std::shared_ptr<CoreParts> parts, runtime::RealmApprovalTokens tokens) {
    const auto runtime = parts->runtime.lock();
    if (!runtime) co_return false;
    const std::optional<std::string> realm = co_await runtime->enrolledRealm();
    if (!realm) co_return false;
    co_return (co_await tokens.read(*realm)).has_value();
}

// Registers one push token with the broker at the given origin. An origin that does not parse
// fails as unavailable before any request is sent.
asio::awaitable<void> registerAtBroker(std::shared_ptr<CoreParts> parts, platform::async::Clock& clock,
                                       std::string origin, std::string realm, base::Bytes token) {
    const auto url = platform::http::URL::parse(origin);
    if (!url) throw schema::RealmRequestError::unavailable();
    std::shared_ptr<platform::http::HTTPClient> http = parts->http;
    // Captures its own pointer to the client, so the fetch does not depend on the parts.
    realm_presentation::RealmBrokerClient::Fetch fetch = [http](platform::http::HTTPRequest request) {
        return http->fetch(std::move(request));
    };
    // Lives in this frame until the registration has finished, so the broker client cannot end
    // while its own call is running.
    const realm_presentation::RealmBrokerClient broker(*url, std::move(realm), std::move(fetch), clock);
    co_await broker.registerSubscription(std::move(token));
}

// Takes the function by value: a lambda coroutine reads its captures through the lambda object,
// which must therefore live until the work is done.
asio::awaitable<void> runWork(std::function<asio::awaitable<void>()> work) { co_await work(); }

// The clock is held by reference and must outlive the sleep.
asio::awaitable<void> sleepSeconds(platform::async::Clock& clock, std::int64_t seconds) {
    co_await clock.sleepFor(std::chrono::seconds(seconds));
}

// The three domains' handlers: each frame holds its service.
asio::awaitable<base::Bytes> realmDomain(CoreRealmPlugins plugins, std::shared_ptr<RealmRuntime> runtime,
                                         MacCoreClientRole role, base::Bytes request) {
    co_return co_await plugins.dispatch(std::move(runtime), role, std::move(request));
}

asio::awaitable<base::Bytes> sshDomain(std::shared_ptr<runtime::MacSSHCoreController> controller,
                                       MacCoreClientRole role, base::Bytes request) {
    co_return co_await controller->handleSSHCoreRequest(std::move(request), role);
}

asio::awaitable<base::Bytes> tokenDomain(std::shared_ptr<runtime::MacLocalTokenDispatcher> dispatcher,
                                         MacCoreClientRole role, base::Bytes request) {
    co_return co_await dispatcher->handle(role, std::move(request));
}

// The runtime is given client.remove and carries out the removal itself, so the token and the push
// side change in one operation. The client is a by-value parameter and stays valid until that
// ends.
asio::awaitable<void> removeToken(std::shared_ptr<RealmRuntime> runtime, runtime::ServiceAccountTokenClient client,
                                  std::string environment) {
    co_await runtime->changeTokenRemovingPush(client.remove, std::move(environment));
}

// The counterpart of removeToken: the runtime runs client.replace with the new token, and the
// secret is moved along instead of copied.
asio::awaitable<void> replaceToken(std::shared_ptr<RealmRuntime> runtime, runtime::ServiceAccountTokenClient client,
                                   base::SecretBytes token) {
    co_await runtime->changeTokenRefreshingPush(client.replace, std::move(token));
}

// Calls onStatus once for each status and drops the value, so the listener learns that something
// changed, not what. It ends when the stream gives no further status.
asio::awaitable<void> forwardStatuses(std::shared_ptr<core::RealmPushReconciler> push, std::function<void()> onStatus) {
    const auto statuses = co_await push->statusStream();
    while (co_await statuses.next()) onStatus();
}

// The SSH core's saved setting: written as JSON data under its key; a failure
// to encode or store is dropped (the switch still applies for this process).
void saveSSHConfiguration(platform::UserDefaults& defaults, const runtime::SSHCoreConfiguration& configuration) {
    // Only these two kinds of error are dropped; anything else still reaches the controller that
    // asked for the save.
    try {
        runtime::setDefaultsData(defaults, runtime::sshCoreConfigurationDefaultsKey,
                                 schema::encodeJsonData(configuration));
    } catch (const platform::UserDefaultsError&) {
    } catch (const schema::JsonEncodingError&) {
    }
}

}  // namespace

CoreServices assembleCoreServices(const CoreEnvironment& environment) {
    // Shared by the closures below, so the parts live as long as the last closure that captured
    // them.
    const auto parts = std::make_shared<CoreParts>(environment);
    const CoreRealmPlugins plugins = coreRealmPlugins(environment);
    platform::async::Clock& continuous = environment.continuousClock;
    platform::async::Clock& wall = environment.wallClock;
    const runtime::RealmApprovalTokens tokens = runtime::RealmApprovalTokens::live(parts->tokenStorage);

    // The push reconciler and the runtime (the runtime's construction order).
    core::RealmPushReconciler::Dependencies pushDependencies{
        .monotonicClock = continuous,
        .now = [&wall] { return wall.nowSeconds(); },
        .load = [parts](const core::JournalKey& key) { return parts->journal.load(key); },
        .save = [parts](const core::JournalKey& key, const core::Journal& journal) { parts->journal.save(key, journal); },
        .tokenPresent = [parts, tokens] { return tokenPresent(parts, tokens); },
        .backgroundTime = runWork};
    // Made before the runtime, which takes it as a dependency. Until parts->runtime is set,
    // tokenPresent answers false.
    auto push = core::RealmPushReconciler::make(environment.executor, false, identity::RealmPushPresentation::sound,
                                                std::move(pushDependencies));
    // The same provider goes to the realm runtime and the SSH runtime.
    auto native = std::make_shared<runtime::RealmNativeCryptoProvider>();
    // The closures passed here hold the two clocks by reference and the parts by shared pointer.
    auto realm = RealmRuntime::make(
        environment.executor,
        {.now = [&wall] { return wall.nowSeconds(); },
         .identity = runtime::RealmRuntimeIdentity::over(parts->identity),
         .tokens = tokens,
         .registerSubscription =
             [parts, &continuous](std::string origin, std::string realm, base::Bytes token) {
                 return registerAtBroker(parts, continuous, std::move(origin), std::move(realm), std::move(token));
             },
         .retirements = runtime::RealmPushRetirements::keychain(environment.keychain),
         .retirementSleep = [&continuous](std::int64_t seconds) { return sleepSeconds(continuous, seconds); },
         .push = push,
         .sessions = plugins.sessions,
         .native = native,
         .defaults = &environment.defaults});
    // From here on tokenPresent can find the runtime. The pointer is weak because the runtime is
    // given push, whose closures hold the parts; a strong one could close a cycle that is never
    // freed.
    parts->runtime = realm;

    // The token domain.
    const auto tokenClient = runtime::ServiceAccountTokenClient::live(
        [weak = std::weak_ptr<RealmRuntime>(realm)]() -> asio::awaitable<std::optional<std::string>> {
            // The local shared pointer keeps the runtime alive across the await. Once the runtime
            // is gone, the answer is that no realm is enrolled.
            const auto runtime = weak.lock();
            if (!runtime) co_return std::nullopt;
            co_return co_await runtime->enrolledRealm();
        },
        tokens);
    const std::string apns = environment.apnsEnvironment;
    // Removing and replacing a token go through the runtime instead of straight to the token
    // client. These closures hold the runtime strongly, so it lives at least as long as the
    // dispatcher keeps them.
    auto dispatcher = runtime::MacLocalTokenDispatcher::make(
        environment.executor,
        {.token = tokenClient,
         .remove = [realm, tokenClient, apns] { return removeToken(realm, tokenClient, apns); },
         .replace = [realm, tokenClient](base::SecretBytes token) {
             return replaceToken(realm, tokenClient, std::move(token));
         }});

    // The SSH core over the realm's SSH side.
    const auto sshSession = plugins.sshSession;
    auto sshRuntime = runtime::RealmSSHRuntime::make(
        environment.executor,
        {.monotonicClock = continuous,
         .wallSeconds = [&wall] { return static_cast<double>(wall.nowSeconds()); },
         .session = [sshSession, weak = std::weak_ptr<RealmRuntime>(realm)] { return sshSession(weak.lock()); },
         .identityIsEnrolled = [identity = parts->identity] { return identity->isEnrolled(); },
         .native = native});
    platform::UserDefaults& defaults = environment.defaults;
    // The stored setting is read once, here; later changes to the defaults do not reach this
    // controller. Its save closure writes under the same key, so the next start finds the switch
    // as it was left.
    auto controller = runtime::MacSSHCoreController::make(
        environment.executor,
        {.configuration = runtime::loadSSHCoreConfiguration(
             runtime::defaultsData(defaults, runtime::sshCoreConfigurationDefaultsKey)),
         .socketPath = (environment.runtimeDirectory / "keyporter" / "agent.sock").string(),
         .realm = runtime::liveSSHCoreAPI(sshRuntime),
         .now = runtime::SSHCoreMonotonicClock::now,
         .save = [&defaults](const runtime::SSHCoreConfiguration& configuration) {
             saveSSHConfiguration(defaults, configuration);
         },
         .monotonicClock = continuous,
         .setupSocketDirectory = runtime::sshAgentSetupDirectory(environment.runtimeDirectory),
         .configPath = environment.sshConfigurationPath});

    // Each handler captures its service by value and copies the pointer into the coroutine it
    // starts. A reply in progress therefore survives the destruction of the handlers.
    CoreDomainHandlers handlers{
        .realm = [plugins, realm](MacCoreClientRole role, base::Bytes request) {
            return realmDomain(plugins, realm, role, std::move(request));
        },
        .ssh = [controller](MacCoreClientRole role, base::Bytes request) {
            return sshDomain(controller, role, std::move(request));
        },
        .token = [dispatcher](MacCoreClientRole role, base::Bytes request) {
            return tokenDomain(dispatcher, role, std::move(request));
        }};
    return {.realm = realm, .push = push, .handlers = std::move(handlers), .parts = parts};
}

// Copies the handlers and pointers out of services, so the CoreServices object itself may end once
// the host has started. The policy, directory and sockets are moved in from the caller.
MacBackgroundCore::Dependencies coreHostDependencies(const CoreServices& services,
                                                     std::shared_ptr<const platform::ipc::PeerPolicy> policy,
                                                     std::filesystem::path runtimeDirectory,
                                                     std::map<std::string, platform::FileDescriptor> inherited) {
    const auto realm = services.realm;
    const auto push = services.push;
    // Reply recovery and push refresh call the runtime, while the status feed listens to the
    // reconciler directly.
    return {.handlers = services.handlers,
            .policy = std::move(policy),
            .runtimeDirectory = std::move(runtimeDirectory),
            .inherited = std::move(inherited),
            .notifications = AppNotificationCenter::defaultCenter(),
            .startReplyRecovery = [realm] { return realm->startReplyRecovery(); },
            .refreshPush = [realm] { return realm->refreshPush(); },
            .pushStatuses = [push](std::function<void()> onStatus) { return forwardStatuses(push, std::move(onStatus)); }};
}

}  // namespace velthor::app
