#include "fakes/realm-services/realm_services.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "biscuit/error.hpp"
#include "biscuit/token.hpp"
#include "crypto/error.hpp"
#include "identity/errors.hpp"
#include "identity/keys.hpp"
#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"

namespace velthor::testing {

std::optional<FakeBroker::Entry> readPublishedRequest(std::string_view realm, std::span<const std::uint8_t> token) {
    return platform::recoverFrom<identity::VelthorIdentityError, biscuit::BiscuitError, crypto::CryptoError>(
        platform::Logger(platform::kLogCategoryRealm), "realm services publication",
        std::optional<FakeBroker::Entry>(), [&]() -> std::optional<FakeBroker::Entry> {
            const auto rootKey = identity::signingPublicKeyFromBase58(realm);
            const auto parsed = biscuit::parseAndVerify(token, biscuit::RootPublicKey(rootKey));
            std::optional<Bytes> requestID;
            std::optional<Bytes> packet;
            for (const auto& block : parsed.blocks()) {
                for (const auto& fact : block.facts) {
                    if (fact.terms.size() != 1 || !fact.terms[0].asBytes()) {
                        continue;
                    }
                    if (fact.name == "request_id") {
                        requestID = *fact.terms[0].asBytes();
                    } else if (fact.name == "packet") {
                        packet = *fact.terms[0].asBytes();
                    }
                }
            }
            if (!requestID || !packet) {
                return std::nullopt;
            }
            return FakeBroker::Entry{std::move(*requestID), std::move(*packet)};
        });
}

namespace {

FakeBroker::Options brokerOptions() {
    FakeBroker::Options options;
    options.publicationReader = readPublishedRequest;
    return options;
}

FakeRelayOptions relayOptions() {
    FakeRelayOptions options;
    options.mapService = true;
    return options;
}

}  // namespace

LocalRealmServices::LocalRealmServices()
    : broker_(std::make_unique<FakeBroker>(brokerOptions())),
      relay_(std::make_unique<FakeRelay>(relayOptions())),
      vault_(std::make_unique<FakeVault>()) {}

LocalRealmServices::~LocalRealmServices() = default;

std::string LocalRealmServices::certificateAuthoritiesPEM() const {
    return broker_->certificateAuthorityPEM() + relay_->certificateAuthorityPEM() + vault_->certificateAuthorityPEM();
}

nlohmann::json LocalRealmServices::description(const std::filesystem::path& caPath) const {
    const std::string vaultPort = std::to_string(vault_->port());
    return nlohmann::json{
        {"realmOrigin", broker_->origin()},
        {"relayMapURL", relay_->mapURL()},
        {"relayRegion", relay_->regionJSON()},
        {"stunAddress", "127.0.0.1:" + std::to_string(relay_->stunPort())},
        {"onePasswordURL", "https://" + vault_->signInAddress() + ":" + vaultPort},
        {"onePasswordAddress", "127.0.0.1:" + vaultPort},
        {"onePasswordSignInAddress", vault_->signInAddress()},
        {"serviceAccountToken", vault_->token()},
        {"certificateAuthority", caPath.string()},
    };
}

void LocalRealmServices::writeDirectory(const std::filesystem::path& directory) const {
    platform::createDirectories(directory, 0700);
    const std::filesystem::path caPath = std::filesystem::absolute(directory / realmServicesCAFileName);
    platform::writeFileAtomically(caPath, certificateAuthoritiesPEM());
    platform::writeFileAtomically(directory / realmServicesFileName, description(caPath).dump(2) + "\n");
}

int runLocalRealmServices(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '\0') {
        std::cerr << "usage: velthor-realm-services <directory>\n";
        return 2;
    }
    // Blocked before the services start their threads, which inherit the mask:
    // the signals then wait for sigwait below and nothing else.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::cerr << "velthor-realm-services: cannot block the stop signals\n";
        return 1;
    }
    const std::filesystem::path directory = argv[1];
    std::optional<LocalRealmServices> services;
    try {
        services.emplace();
        services->writeDirectory(directory);
    } catch (const std::exception& error) {
        // The services' own failures carry no secret: the token is only ever
        // written to the directory's file.
        std::cerr << "velthor-realm-services: " << error.what() << "\n";
        return 1;
    }
    std::cout << (directory / realmServicesFileName).string() << std::endl;
    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    std::error_code ignored;
    std::filesystem::remove(directory / realmServicesFileName, ignored);
    return 0;
}

}  // namespace velthor::testing
