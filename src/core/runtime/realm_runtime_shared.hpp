#pragma once
// The realm runtime of the process, built from the live pieces: the keychain
// identity store, the per-realm token store over the keychain, the push
// reconciler over the push journal files in the application-support folder
// (legacy journals taken over from the user defaults), the retirement list in
// the keychain, registerSubscription at the realm's broker, the native
// function holder (both functions unavailable until the entry installs them)
// and the live session assembly.
//
// sharedRealmRuntime builds it once per process, on the first call, from
// that call's host (thread-safe); every later call answers the same runtime.
// It is never destroyed.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

#include "core/runtime/realm_runtime.hpp"
#include "core/runtime/realm_session_factory.hpp"
#include "platform/user_directories.hpp"

namespace velthor::platform {
class InfoDictionary;
}

namespace velthor::core::runtime {

// What the process gives its runtime. Required: executor, continuousClock,
// keychain, defaults, and in `sessions` brokerFetch, vaultTransport and
// fernhop; the session environment's executor, clock, keychain, now and
// applicationSupport default to the host's.
struct RealmRuntimeHost {
    asio::any_io_executor executor;
    platform::async::Clock* continuousClock = nullptr;
    // Protocol time and identity-store time; none: the system's wall clock.
    platform::async::Clock* wallClock = nullptr;
    platform::SecretStore* keychain = nullptr;
    platform::UserDefaults* defaults = nullptr;
    // The application-support folder of the journals and the sessions.
    platform::UserDirectories directories;
    // The bundle settings; its "FernhopRelayMapURL" becomes the realm link's
    // default relay map (none, or no such setting: the default stays).
    const platform::InfoDictionary* bundleInfo = nullptr;
    RealmSessionEnvironment sessions;
    // Empties the SSH side's key leases (the runtime's invalidateKeyLeases):
    // run around every token change and at every configuration reset.
    std::function<asio::awaitable<void>()> invalidateKeyLeases = {};
};

// Posts a subscription token to "members" of (origin, realm) through `fetch`:
// the broker's refusal or the transport's error; an origin that is no URL:
// RealmProtocolError invalidToken.
RealmRuntime::RegisterSubscription brokerSubscriptionRegistration(realm_presentation::RealmBrokerClient::Fetch fetch,
                                                                  platform::async::Clock& clock);

// Makes the bundle's "FernhopRelayMapURL" (a URL text) the default relay map
// of every Fernhop engine of the process; false when the setting is missing
// or no URL, or when the default was already chosen or used.
bool adoptBundleRelayMapURL(const platform::InfoDictionary& info);

// The runtime with the parts of it that the process's other services share:
// the push reconciler (its statuses), the identity store, the native function
// holder (the SSH side's native calls) and the token store.
struct LiveRealmRuntime {
    std::shared_ptr<RealmRuntime> runtime;
    std::shared_ptr<core::approval::RealmPushReconciler> push;
    std::shared_ptr<identity::RealmIdentityStore> identity;
    std::shared_ptr<core::ssh::RealmNativeCryptoProvider> native;
    RealmApprovalTokens tokens;
};

// Throws std::invalid_argument naming the first missing member.
LiveRealmRuntime makeLiveRealm(RealmRuntimeHost host);
std::shared_ptr<RealmRuntime> makeLiveRealmRuntime(RealmRuntimeHost host);

std::shared_ptr<RealmRuntime> sharedRealmRuntime(const std::function<RealmRuntimeHost()>& host);

}  // namespace velthor::core::runtime
