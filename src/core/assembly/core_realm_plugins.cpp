/*
 * Builds the settings and callbacks through which the core reaches its realm runtime, and adapts a
 * runtime session to the interface the SSH side expects. The HTTP clients are created first,
 * because the session settings and the relay services are built on them. For SSH, the callback
 * awaits the runtime's session and wraps it in an adapter that forwards reads to the session's
 * vault and requests to its requester. Realm requests skip that adapter and go to the dispatcher
 * with one shared services object.
 */
#include "core/assembly/core_realm_plugins.hpp"

#include <nlohmann/json.hpp>

#include "core/approval/requester.hpp"
#include "core/assembly/core_services.hpp"
#include "core/vault/replica_item.hpp"
#include "core/vault/transport.hpp"
#include "core/runtime/realm_request_dispatcher.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "http/client.hpp"
#include "fernhop/engine/system_services.hpp"
#include "platform/bundle.hpp"
#include "schema/failures.hpp"

namespace velthor::core::assembly {
namespace {

namespace asio = boost::asio;
using core::ssh::RealmSSHItemRead;

RealmSSHItemRead sshItemRead(const core::store::ReplicaItemRead& read) {
    return {.vaultID = read.vault.id,
            .itemID = read.item.id,
            .names = read.item.names,
            .sshPublicKey = core::vault::sshPublicKey(read.item)};
}

// Holds the session by value, so the vault and requester are reached through the adapter's own
// copy. The two item reads are coroutines that use this object when they run, so the adapter must
// stay alive until their awaitables finish.
class SessionSSH final : public core::ssh::RealmSSHSession {
public:
    explicit SessionSSH(runtime::RealmSession session) : session_(std::move(session)) {}

    asio::awaitable<RealmSSHItemRead> readItemOnce(std::string vault, std::string item) override {
        co_return sshItemRead(co_await session_.vault->readItemOnce(std::move(vault), std::move(item)));
    }
    asio::awaitable<RealmSSHItemRead> readItem(std::string vault, std::string item) override {
        co_return sshItemRead(co_await session_.vault->readItem(std::move(vault), std::move(item)));
    }
    asio::awaitable<std::vector<runtime::ReplicaSSHKey>> sshKeys() override { return session_.vault->sshKeys(); }
    asio::awaitable<identity::VerifiedRealmResponse> request(
        identity::RealmOperation operation, identity::RealmContext context,
        std::optional<identity::RealmScope> expectedResolvedScope) override {
        // Hands back the requester's awaitable without a coroutine of its own, since the result
        // needs no conversion, unlike the item reads.
        return session_.requester->request(std::move(operation), std::move(context), std::move(expectedResolvedScope));
    }

private:
    runtime::RealmSession session_;
};

asio::awaitable<std::shared_ptr<core::ssh::RealmSSHSession>> currentSSHSession(
    std::shared_ptr<runtime::RealmRuntime> runtime) {
    // As this is a coroutine, a null runtime throws when the result is awaited, not when the
    // function is called. Taking the pointer by value keeps the runtime alive while session() is
    // pending.
    if (!runtime) throw schema::RealmRequestError::unavailable();
    co_return realmSSHSessionOver(co_await runtime->session());
}

// The HTTPS clients of the sessions, kept for the process.
struct RealmClients {
    std::shared_ptr<http::HTTPClient> broker;
    std::shared_ptr<http::HTTPClient> vault;
    // Relay-map fetches and latency probes.
    std::shared_ptr<http::HTTPClient> relay;
};

}  // namespace

std::shared_ptr<core::ssh::RealmSSHSession> realmSSHSessionOver(runtime::RealmSession session) {
    return std::make_shared<SessionSSH>(std::move(session));
}

CoreRealmPlugins coreRealmPlugins(const CoreEnvironment& environment) {
    platform::async::Clock& clock = environment.continuousClock;
    http::HTTPClientOptions brokerOptions;
    brokerOptions.maxResponseBodyBytes = runtime::brokerResponseBodyLimit();
    auto clients = std::make_shared<RealmClients>(RealmClients{
        .broker = std::make_shared<http::HTTPClient>(clock, brokerOptions),
        .vault = std::make_shared<http::HTTPClient>(clock, core::vault::nativeClientOptions()),
        .relay = std::make_shared<http::HTTPClient>(clock)});
    // The relay client is passed as a raw pointer, which owns nothing. The returned parts member
    // holds the clients, so it must be kept as long as the relay services are in use.
    auto fernhop = std::make_shared<const fernhop::engine::FernhopServices>(
        fernhop::engine::systemFernhopServices(environment.executor, {.http = clients->relay.get(), .relayTrust = nullptr}));
    auto services = std::make_shared<const runtime::RealmDispatchServices>(
        runtime::RealmDispatchServices::live(environment.directories, environment.enrollmentProgram));

    runtime::RealmSessionEnvironment sessions;
    // The capture shares ownership of the broker client, so a copy of this callback keeps working
    // on its own.
    sessions.brokerFetch = [broker = clients->broker](http::HTTPRequest request) {
        return broker->fetch(std::move(request));
    };
    sessions.vaultTransport = core::vault::httpTransport(clients->vault);
    // Only a JSON boolean true matches: a missing setting, the text "true" or the number 1 leaves
    // the default address rule in place. A bundle without settings arrives here as a null pointer.
    if (environment.bundleInfo != nullptr &&
        environment.bundleInfo->value(kInfoDemoLocalSignInKey) == std::optional<nlohmann::json>(true)) {
        sessions.vaultSignInAddresses = core::vault::SignInAddresses::serviceOrLocal;
    }
    sessions.fernhop = std::move(fernhop);
    // A notice's object: the request id of a request that ended.
    sessions.post = [](const runtime::RealmRuntimeNotice& notice) {
        // Stays empty for a notice without a terminal part, which is still posted under its name.
        std::optional<base::Bytes> object;
        if (notice.terminal) object = notice.terminal->requestID;
        platform::AppNotificationCenter::defaultCenter()->post(notice.name, object);
    };
    return {.sessions = std::move(sessions),
            .sshSession = currentSSHSession,
            .dispatch =
                [services](std::shared_ptr<runtime::RealmRuntime> runtime, protocol::MacCoreClientRole role,
                           base::Bytes request) {
                    return runtime::dispatchRealmRequest(std::move(runtime), services, role, std::move(request));
                },
            .parts = clients};
}

}  // namespace velthor::core::assembly
