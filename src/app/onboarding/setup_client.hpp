#pragma once
// The setup client (key "realmSetup"): everything that setting this device up
// needs, as a record of asynchronous endpoints. Each passes the errors of what
// it calls on unchanged (MacCoreIPCError of a core request, the core's
// RealmEnrollmentFailure from configure, EnrollmentAuthorizationError of the
// enrollment service, the core start's error, the token client's errors).
//
//   endpoint      what live(io) does                                  timeout
//   configure     core request configure(enrollment), no root item     60 s
//   importToken   io.importToken (the token client's replace)          -
//   publicKey     ensure the core; core request publicKey; the reply   60 s
//                 as UTF-8 text, invalid sequences replaced
//   removeToken   io.removeToken (the token client's delete)           -
//   checkCLI      io.checkCLI (the enrollment service)                 -
//   enrollDevice  ensure the core; core request enrollApprover         300 s
//                 (key, roles); the reply as text like publicKey
//   enrollMac     publicKey; io.enrollRealm(key, vault, title,         60 s for
//                 canApprove); configure(enrollment, root item          the configure
//                 {title, vault}); the first error ends it
//   listVaults    io.listVaults (the enrollment service)               -
// Core requests go as role ui. The test value throws
// RealmRequestError.unavailable from every endpoint without doing anything.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/clients/core_request.hpp"
#include "app/store/dependencies.hpp"
#include "enrollment/enrollment_protocol.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::app::onboarding {

namespace asio = boost::asio;

// The effects the live setup client is made of.
struct RealmSetupIO {
    clients::CorePerform perform;
    // Returns once the core has been started (its failure is thrown).
    std::function<asio::awaitable<void>()> ensureCoreStarted;
    std::function<asio::awaitable<void>(base::SecretBytes token)> importToken;
    std::function<asio::awaitable<void>()> removeToken;
    std::function<asio::awaitable<void>()> checkCLI;
    std::function<asio::awaitable<std::vector<enrollment::MacEnrollmentVault>>()> listVaults;
    // Enrolls this device into the realm of the root item (title) in the vault;
    // answers the enrollment text.
    std::function<asio::awaitable<std::string>(std::string devicePublicKey, std::string vaultID, std::string itemTitle,
                                                bool canApprove)>
        enrollRealm;
};

struct RealmSetupClient {
    using Value = RealmSetupClient;
    static constexpr std::string_view name = "realmSetup";

    static constexpr std::chrono::seconds configureTimeout{60};
    static constexpr std::chrono::seconds publicKeyTimeout{60};
    static constexpr std::chrono::seconds enrollDeviceTimeout{300};

    std::function<asio::awaitable<void>(base::Bytes enrollment)> configure;
    std::function<asio::awaitable<void>(base::SecretBytes token)> importToken;
    std::function<asio::awaitable<std::string>()> publicKey;
    std::function<asio::awaitable<void>()> removeToken;
    std::function<asio::awaitable<void>()> checkCLI;
    std::function<asio::awaitable<std::string>(std::string devicePublicKey, std::vector<std::string> roles)>
        enrollDevice;
    std::function<asio::awaitable<void>(std::string vaultID, std::string itemTitle)> enrollMac;
    std::function<asio::awaitable<std::vector<enrollment::MacEnrollmentVault>>()> listVaults;

    static RealmSetupClient live(RealmSetupIO io);
    // live() over the core of this user's session, the core start of the app's
    // realm client and the bundle's enrollment service; the token endpoints are
    // replace and remove of the token client under "serviceAccountToken".
    static RealmSetupClient liveValue();
    static RealmSetupClient testValue();
    static RealmSetupClient previewValue() { return liveValue(); }
};

}  // namespace velthor::app::onboarding
