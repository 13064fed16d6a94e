/*
 * Turns a set of effects into the setup client's endpoints. Each endpoint is a small coroutine
 * that either forwards to one effect or builds a realm app client over the same transport and lets
 * it encode the core request. The live value fills the effects from the app's realm client, the
 * running bundle's enrollment service and the installed token client, while the test value throws
 * from each endpoint.
 */
#include "app/onboarding/setup_client.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/clients/app_token_client.hpp"
#include "app/clients/realm_app_client.hpp"
#include "enrollment/enrollment_connection.hpp"
#include "platform/bundle.hpp"
#include "schema/failures.hpp"

namespace velthor::app::onboarding {
namespace {

// Every endpoint holds the effects for as long as it runs, also when the client
// that started it is gone.
using SharedSetupIO = std::shared_ptr<const RealmSetupIO>;

// The core requests are the realm app client's own (one encoding, one timeout
// table): the setup effects supply its transport and core start.
clients::RealmAppIO coreRequests(const RealmSetupIO& io) {
    return clients::RealmAppIO{.perform = io.perform, .ensureCoreStarted = io.ensureCoreStarted, .clock = nullptr};
}

asio::awaitable<void> configureCore(SharedSetupIO io, base::Bytes enrollment) {
    // A local of the coroutine, so it lives in the coroutine's frame and outlasts the request
    // awaited on it. The same holds for the other core endpoints below.
    const clients::RealmAppIO core = coreRequests(*io);
    co_await core.configure(std::move(enrollment), std::nullopt);
}

asio::awaitable<std::string> devicePublicKey(SharedSetupIO io) {
    const clients::RealmAppIO core = coreRequests(*io);
    co_return co_await core.publicKey();
}

asio::awaitable<std::string> enrollOtherDevice(SharedSetupIO io, std::string key, std::vector<std::string> roles) {
    const clients::RealmAppIO core = coreRequests(*io);
    co_return co_await core.enrollApprover(std::move(key), std::move(roles));
}

asio::awaitable<void> enrollThisMac(SharedSetupIO io, std::string vaultID, std::string itemTitle) {
    const clients::RealmAppIO core = coreRequests(*io);
    // The enrollment effect is handed over as a step, because it sits between two core requests:
    // it needs the key read first, and its answer is what gets configured. The realm app client
    // runs that sequence.
    co_await core.enrollMac(std::move(vaultID), std::move(itemTitle), io->enrollRealm);
}

asio::awaitable<void> importServiceToken(SharedSetupIO io, base::SecretBytes token) {
    co_await io->importToken(std::move(token));
}

asio::awaitable<void> removeServiceToken(SharedSetupIO io) { co_await io->removeToken(); }

asio::awaitable<void> checkEnrollmentCLI(SharedSetupIO io) { co_await io->checkCLI(); }

asio::awaitable<std::vector<enrollment::MacEnrollmentVault>> listEnrollmentVaults(SharedSetupIO io) {
    co_return co_await io->listVaults();
}

// The enrollment service of the running bundle, looked up at each call so that
// a process outside a bundle fails the call, not the client's creation.
enrollment::MacEnrollmentConnection bundleEnrollmentService() {
    return enrollment::MacEnrollmentConnection(
        platform::Bundle::current().executable(platform::BundleExecutable::enrollment));
}

asio::awaitable<void> bundleCheckCLI() {
    // Throws here when the bundle lookup fails, which is inside the coroutine, so the caller sees
    // it on awaiting like an error of the service itself.
    const auto service = bundleEnrollmentService();
    co_await service.checkCLI();
}

asio::awaitable<std::vector<enrollment::MacEnrollmentVault>> bundleListVaults() {
    const auto service = bundleEnrollmentService();
    co_return co_await service.listVaults();
}

asio::awaitable<std::string> bundleEnrollRealm(std::string key, std::string vaultID, std::string title,
                                               bool canApprove) {
    const auto service = bundleEnrollmentService();
    co_return co_await service.enrollRealm(std::move(key), std::move(vaultID), std::move(title), canApprove);
}

// The token endpoints go to the token client installed under
// "serviceAccountToken" (the app's client of the core's token domain), looked up
// at each call.
asio::awaitable<void> installedTokenReplace(base::SecretBytes token) {
    // Read in the body, which runs only once the awaitable is awaited, so the dependencies current
    // at that moment decide which token client is used. The local keeps the client for the whole
    // call.
    const protocol::ServiceAccountTokenClient tokens =
        store::DependencyValues::current().get<clients::ServiceAccountTokenKey>();
    co_await tokens.replace(std::move(token));
}

asio::awaitable<void> installedTokenRemove() {
    const protocol::ServiceAccountTokenClient tokens =
        store::DependencyValues::current().get<clients::ServiceAccountTokenKey>();
    co_await tokens.remove();
}

template <class T>
asio::awaitable<T> setupUnavailable() {
    throw schema::RealmRequestError::unavailable();
    // Not reached, but its presence makes the function a coroutine. Without it the exception would
    // leave the plain call instead of the await, and callers that only guard the await would miss
    // it.
    co_return T{};
}

// The void endpoints have no value to build, so this form ends in a bare co_return, which has the
// same purpose as the one above.
template <>
asio::awaitable<void> setupUnavailable<void>() {
    throw schema::RealmRequestError::unavailable();
    co_return;
}

}  // namespace

// The effects are moved into one shared object, and each closure holds a reference to it. The
// closures pass that reference by value to free coroutines, whose frames then own it. A coroutine
// lambda would reach its captures through the closure object and could be left dangling if the
// client were destroyed during a call.
RealmSetupClient RealmSetupClient::live(RealmSetupIO io) {
    auto shared = std::make_shared<const RealmSetupIO>(std::move(io));
    return RealmSetupClient{
        .configure = [shared](base::Bytes enrollment) { return configureCore(shared, std::move(enrollment)); },
        .importToken = [shared](base::SecretBytes token) { return importServiceToken(shared, std::move(token)); },
        .publicKey = [shared] { return devicePublicKey(shared); },
        .removeToken = [shared] { return removeServiceToken(shared); },
        .checkCLI = [shared] { return checkEnrollmentCLI(shared); },
        .enrollDevice = [shared](std::string key,
                                 std::vector<std::string> roles) { return enrollOtherDevice(shared, std::move(key), std::move(roles)); },
        .enrollMac = [shared](std::string vaultID,
                              std::string itemTitle) { return enrollThisMac(shared, std::move(vaultID), std::move(itemTitle)); },
        .listVaults = [shared] { return listEnrollmentVaults(shared); },
    };
}

RealmSetupClient RealmSetupClient::liveValue() {
    // Only the transport and the core start are taken from the app's realm client; the remaining
    // effects come from the functions above.
    clients::RealmAppIO app = clients::RealmAppIO::live();
    return live(RealmSetupIO{
        .perform = std::move(app.perform),
        .ensureCoreStarted = std::move(app.ensureCoreStarted),
        .importToken = installedTokenReplace,
        .removeToken = installedTokenRemove,
        .checkCLI = bundleCheckCLI,
        .listVaults = bundleListVaults,
        .enrollRealm = bundleEnrollRealm,
    });
}

// Each endpoint ignores its arguments and returns an awaitable that throws once awaited, so a test
// that forgets to install its own client gets an error instead of reaching a core or the
// enrollment service.
RealmSetupClient RealmSetupClient::testValue() {
    return RealmSetupClient{
        .configure = [](base::Bytes) { return setupUnavailable<void>(); },
        .importToken = [](base::SecretBytes) { return setupUnavailable<void>(); },
        .publicKey = [] { return setupUnavailable<std::string>(); },
        .removeToken = [] { return setupUnavailable<void>(); },
        .checkCLI = [] { return setupUnavailable<void>(); },
        .enrollDevice = [](std::string, std::vector<std::string>) { return setupUnavailable<std::string>(); },
        .enrollMac = [](std::string, std::string) { return setupUnavailable<void>(); },
        .listVaults = [] { return setupUnavailable<std::vector<enrollment::MacEnrollmentVault>>(); },
    };
}

}  // namespace velthor::app::onboarding
