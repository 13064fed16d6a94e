#pragma once
// The session assembly: the real RealmSessionFactory. makeRealmSession builds
// the services of one enrolled realm and wires them together; nothing in it
// contacts the network or 1Password (the realm link starts on the
// requester's first request, the vault access connects on its first
// operation, the broker is asked when a service needs it).
//
// makeRealmSession, in this order (each failure releases what was built and
// leaves no session):
//  1. the identity's load: its error passes; no enrollment:
//     RealmRequestError unavailable (nothing touched on disk).
//  2. the device configuration from the material (realm, origin, root key,
//     credential, signer), taken as they are.
//  3. the origin must read as a URL, else RealmProtocolError invalidToken
//     (still before any directory).
//  4. the broker client of (origin, realm) over `brokerFetch`.
//  5. the realm link, idle (its server starts on the first listener start).
//  6. the application-support folder (made when missing; its error passes).
//  7. the request store under <support>/realms/<realm>/requests, its key
//     derived from the storage key in the keychain; its error passes (the
//     link was never started, so nothing is closed).
//  8-12. the vault access (realm_vault_source.hpp), the approval client with
//     the store's stored-cancellation lookup, the requester, the projection
//     and the intake; these steps cannot fail.
//
// Which effect goes where (the bodies: realm_session_effects.hpp and
// realm_session_factory_effects.cpp):
//   approval client  resolve/execute: vault access (+ ssh); send: realm link;
//                    prepareCompletion: material; reportCompletion: broker;
//                    didFinalize: weak runtime + version; storedCancellation:
//                    the store, openCancellation, now.
//   requester        startListener: realm link; publish: material + broker;
//                    reportCompletion: broker; didComplete: approval client +
//                    material (a request the store lacks is looked up among
//                    the packets the notification store kept, as the intake
//                    does, and stored as ended); validateResponse: ssh.
//   projection       displayAccess/displayScope: vault access.
//   intake           openRequest/openCancellation: material;
//                    fetchRequest/fetchCancellation: broker; didAdmit: vault
//                    access (a connect and refresh it does not wait for).
// The closures that reach back into the runtime (didRefresh, didFinalize)
// hold it weakly with the configuration version the build started under, and
// post their notice only while the runtime lives at that same version.
//
// halt: the approval client closes at once (in-flight decisions cancelled);
// the requester's close (pending requests fail with TaskCancelled) and the
// vault access's shutdown run in tasks of their own. close: the realm link's
// close, the approval client's close and the vault access's close run
// concurrently (then the requester's close); it returns when all have ended
// and never fails.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/approval/completion_reports.hpp"
#include "core/vault/native_session.hpp"
#include "core/runtime/realm_session.hpp"
#include "realm_presentation/broker_client.hpp"

namespace velthor::platform {
class SecretStore;
}
namespace velthor::fernhop {
struct DERPRegion;
}  // namespace velthor::fernhop
namespace velthor::fernhop::engine {
struct FernhopServices;
}  // namespace velthor::fernhop::engine

namespace velthor::core::runtime {

// A request's end as the approving side of this device saw it.
struct RealmTerminalEvent {
    std::string realm;
    base::Bytes requestID;
    base::Bytes requestDigest;
    std::int64_t expiresAt = 0;
    schema::RealmRequestFinality finality;
};

// An in-process notice of a session: the vault was refreshed, or a request
// ended (with its terminal event).
struct RealmRuntimeNotice {
    static constexpr std::string_view vaultRefreshed = "me.qlx.velthor.realm.vaultRefreshed.v3";
    static constexpr std::string_view runtimeFinalized = "me.qlx.velthor.realm.runtimeFinalized.v3";

    std::string name;
    std::optional<RealmTerminalEvent> terminal;
};

// What the sessions of a process share. Required: executor, continuousClock,
// now, applicationSupport, keychain, brokerFetch, vaultTransport, fernhop.
struct RealmSessionEnvironment {
    asio::any_io_executor executor;
    // Request lifetimes, broker pauses and lookup deadlines; outlives every session.
    platform::async::Clock* continuousClock = nullptr;
    // Protocol time, whole seconds since 1970.
    std::function<std::int64_t()> now;
    // The application-support folder, made when missing; throws the system's error.
    std::function<std::filesystem::path()> applicationSupport;
    // Storage keys of the request store and the vault replica; outlives every session.
    platform::SecretStore* keychain = nullptr;
    // The broker's HTTPS loads (a client whose body cap lies above the broker
    // client's own packet limits, so that an oversized answer reaches them).
    realm_presentation::RealmBrokerClient::Fetch brokerFetch;
    // The 1Password reader's HTTPS transport.
    core::vault::NativeTransport vaultTransport;
    // The sign-in addresses a service-account token may name: the service's
    // hosts, and "localhost:<port>" only for a demo bundle's local server.
    core::vault::SignInAddresses vaultSignInAddresses = core::vault::SignInAddresses::service;
    std::shared_ptr<const fernhop::engine::FernhopServices> fernhop;
    // A fixed relay region for the realm link's server (tests, the local
    // realm services); none: the relay map's best.
    std::shared_ptr<const fernhop::DERPRegion> relayRegion;
    // Receives the notices; none: they are dropped.
    std::function<void(RealmRuntimeNotice)> post;
    // Where the sessions' started completion reports run: it outlives every
    // session, so closing one neither cancels nor waits for its reports.
    // None: makeRealmSessionFactory makes one that lives as long as the factory.
    std::shared_ptr<platform::async::TaskScope> completionReports = nullptr;
};

// The broker's HTTP client options: the body cap four times the largest
// packet the broker client accepts.
std::size_t brokerResponseBodyLimit() noexcept;

asio::awaitable<RealmSession> makeRealmSession(std::shared_ptr<const RealmSessionEnvironment> environment,
                                               RealmSessionFactory::Request request);

// Throws std::invalid_argument naming the first missing member.
std::shared_ptr<RealmSessionFactory> makeRealmSessionFactory(RealmSessionEnvironment environment);

}  // namespace velthor::core::runtime
