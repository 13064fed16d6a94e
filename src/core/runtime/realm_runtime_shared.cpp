/*
 * Assembles a RealmRuntime from the pieces a host supplies. makeLiveRealm checks the host, fills
 * the gaps in its session environment, builds the stores and the push reconciler, and hands them
 * all to RealmRuntime::make. The reconciler must ask the runtime for its realm while the runtime
 * itself is built with the reconciler, so a shared weak slot goes into the reconciler empty and is
 * filled last. The clocks are captured as raw pointers and have to outlive the runtime. The
 * remaining functions are thin ways into this assembly or adapters that it plugs in.
 */
#include "core/runtime/realm_runtime_shared.hpp"

#include <chrono>
#include <stdexcept>

#include "core/approval/push_reconciler.hpp"
#include "core/approval/push_registration_journal.hpp"
#include "core/runtime/service_account_token.hpp"
#include "http/url.hpp"
#include "fernhop/engine/fernhop_configuration.hpp"
#include "fernhop/relay/derp_map.hpp"
#include "identity/errors.hpp"
#include "platform/app_support.hpp"

namespace velthor::core::runtime {

namespace {

// The arguments come by value because they must live in the coroutine frame: the awaitable may
// start after the caller's expression has ended, and references would dangle.
asio::awaitable<void> registerAtBroker(realm_presentation::RealmBrokerClient::Fetch fetch,
                                       platform::async::Clock* clock, std::string origin, std::string realm,
                                       Bytes token) {
    const auto url = http::URL::parse(origin);
    // Parsing comes before the client is built, so an origin such as "not a url" fails without a
    // request.
    if (!url) {
        throw identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken);
    }
    const realm_presentation::RealmBrokerClient broker(*url, std::move(realm), std::move(fetch), *clock);
    co_await broker.registerSubscription(std::move(token));
}

asio::awaitable<void> sleepSeconds(platform::async::Clock* clock, std::int64_t seconds) {
    co_await clock->sleepFor(std::chrono::seconds(seconds));
}

// Runs the work directly, with no extra background time around it. The by-value parameter keeps
// the callable alive until its awaitable ends.
asio::awaitable<void> runWork(core::approval::RealmPushReconciler::Work work) { co_await work(); }

// A realm is enrolled and a token is stored for it.
asio::awaitable<bool> pushTokenPresent(std::shared_ptr<std::weak_ptr<RealmRuntime>> slot, RealmApprovalTokens tokens) {
    // The strong pointer stays in the frame across both awaits, so the runtime cannot go away
    // between them. An empty slot, before assembly ends or after the runtime is gone, answers
    // false.
    auto runtime = slot->lock();
    if (!runtime) {
        co_return false;
    }
    const std::optional<std::string> realm = co_await runtime->enrolledRealm();
    if (!realm) {
        co_return false;
    }
    co_return (co_await tokens.read(*realm)).has_value();
}

// The first failing check throws, so the order of the calls decides which member is named, as in
// "RealmRuntimeHost: missing defaults".
void require(bool present, const char* member) {
    if (!present) {
        throw std::invalid_argument(std::string("RealmRuntimeHost: missing ") + member);
    }
}

}  // namespace

RealmRuntime::RegisterSubscription brokerSubscriptionRegistration(realm_presentation::RealmBrokerClient::Fetch fetch,
                                                                  platform::async::Clock& clock) {
    // The callable can run many times, so each call copies fetch instead of moving it out of the
    // closure.
    return [fetch = std::move(fetch), clock = &clock](std::string origin, std::string realm, Bytes token) {
        return registerAtBroker(fetch, clock, std::move(origin), std::move(realm), std::move(token));
    };
}

bool adoptBundleRelayMapURL(const platform::InfoDictionary& info) {
    const auto url = fernhop::relayMapURL(info);
    // Without a URL the engine's setter is not called at all, which leaves the one choice of a
    // default open.
    return url && fernhop::engine::setDefaultRelayMapURL(*url);
}

LiveRealmRuntime makeLiveRealm(RealmRuntimeHost host) {
    require(static_cast<bool>(host.executor), "executor");
    require(host.continuousClock != nullptr, "continuousClock");
    require(host.keychain != nullptr, "keychain");
    require(host.defaults != nullptr, "defaults");
    // A reference into host: the defaults filled in below travel with the later move of
    // host.sessions.
    RealmSessionEnvironment& sessions = host.sessions;
    if (!sessions.executor) sessions.executor = host.executor;
    if (sessions.continuousClock == nullptr) sessions.continuousClock = host.continuousClock;
    if (sessions.keychain == nullptr) sessions.keychain = host.keychain;
    // Static because the now closure keeps only a pointer to the clock and outlives this call.
    static const platform::async::WallClock systemWallClock;
    const platform::async::Clock* wall = host.wallClock != nullptr ? host.wallClock : &systemWallClock;
    auto now = [wall] { return wall->nowSeconds(); };
    if (!sessions.now) sessions.now = now;
    if (!sessions.applicationSupport) {
        sessions.applicationSupport = [directories = host.directories] {
            return platform::applicationSupportDirectory(directories);
        };
    }
    if (host.bundleInfo != nullptr) {
        // The result is dropped, since a missing setting or a default chosen earlier does not stop
        // the assembly.
        adoptBundleRelayMapURL(*host.bundleInfo);
    }
    platform::async::Clock* clock = host.continuousClock;

    auto tokens = RealmApprovalTokens::live(std::make_shared<ServiceAccountTokenStorage>(
        ServiceAccountTokenStorage::Items::secretStore(*host.keychain)));
    auto slot = std::make_shared<std::weak_ptr<RealmRuntime>>();
    const RealmPushJournal journal(core::approval::PushJournalFolder::inApplicationSupport(host.directories), *host.defaults);
    auto push = core::approval::RealmPushReconciler::make(
        host.executor, false, identity::RealmPushPresentation::sound,
        {.monotonicClock = *clock,
         .now = now,
         .load = [journal](const JournalKey& key) { return journal.load(key); },
         .save = [journal](const JournalKey& key, const Journal& value) { journal.save(key, value); },
         .tokenPresent = [slot, tokens] { return pushTokenPresent(slot, tokens); },
         .backgroundTime = runWork});
    auto store = std::make_shared<identity::RealmIdentityStore>(host.executor, *host.keychain, *wall);
    auto native = std::make_shared<core::ssh::RealmNativeCryptoProvider>();
    // This copies brokerFetch and therefore has to come before host.sessions is moved into the
    // session factory.
    auto registration = brokerSubscriptionRegistration(sessions.brokerFetch, *clock);
    auto runtime = RealmRuntime::make(
        host.executor,
        {.now = now,
         .identity = RealmRuntimeIdentity::over(store),
         .tokens = tokens,
         .registerSubscription = std::move(registration),
         .retirements = RealmPushRetirements::keychain(*host.keychain),
         .retirementSleep = [clock](std::int64_t seconds) { return sleepSeconds(clock, seconds); },
         .push = push,
         .sessions = makeRealmSessionFactory(std::move(host.sessions)),
         .native = native,
         .defaults = host.defaults,
         .invalidateKeyLeases = std::move(host.invalidateKeyLeases)});
    *slot = runtime;
    return {.runtime = runtime, .push = push, .identity = store, .native = native, .tokens = tokens};
}

std::shared_ptr<RealmRuntime> makeLiveRealmRuntime(RealmRuntimeHost host) { return makeLiveRealm(std::move(host)).runtime; }

// The host callable runs only for the call that builds the runtime. If it or the assembly throws,
// the static stays uninitialised and the next call tries again.
std::shared_ptr<RealmRuntime> sharedRealmRuntime(const std::function<RealmRuntimeHost()>& host) {
    // Built once, kept until the process ends.
    static const auto* const instance = new std::shared_ptr<RealmRuntime>(makeLiveRealmRuntime(host()));
    return *instance;
}

}  // namespace velthor::core::runtime
