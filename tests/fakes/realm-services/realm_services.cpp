#include "fakes/realm-services/realm_services.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/base64.hpp"
#include "base/openssl_handles.hpp"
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

// The demo SSH key: an Ed25519 key, its private key as PKCS#8 PEM and its
// public key as the OpenSSH line.
struct DemoSSHKey {
    std::string privateKeyPEM;
    std::string publicKeyLine;
};

DemoSSHKey describeDemoSSHKey(EVP_PKEY* key) {
    base::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write the demo SSH key");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    DemoSSHKey out;
    out.privateKeyPEM.assign(data, static_cast<std::size_t>(length));
    Bytes raw(32);
    std::size_t rawLength = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &rawLength) != 1 || rawLength != 32) {
        throw std::runtime_error("cannot read the demo SSH public key");
    }
    constexpr std::string_view algorithm = "ssh-ed25519";
    Bytes blob;
    const auto putString = [&blob](base::ByteView piece) {
        const auto size = static_cast<std::uint32_t>(piece.size());
        for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<std::uint8_t>(size >> shift));
        blob.insert(blob.end(), piece.begin(), piece.end());
    };
    putString(base::ByteView(reinterpret_cast<const std::uint8_t*>(algorithm.data()), algorithm.size()));
    putString(raw);
    out.publicKeyLine = std::string(algorithm) + " " + base::encodeBase64(blob) + " velthor-demo";
    return out;
}

DemoSSHKey generateDemoSSHKey() {
    base::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        throw std::runtime_error("cannot generate the demo SSH key");
    }
    return describeDemoSSHKey(key.get());
}

// The key kept in `file` (PKCS#8 PEM, 0600), made and written there when the
// file does not exist yet. A file that holds anything but an Ed25519 private
// key is a failure and stays as it is.
DemoSSHKey keptDemoSSHKey(const std::filesystem::path& file) {
    constexpr std::size_t maximumBytes = 16 * 1024;
    const auto kept = platform::readSecretFile(file, maximumBytes);
    if (!kept) {
        DemoSSHKey made = generateDemoSSHKey();
        platform::writeFileAtomically(file, made.privateKeyPEM, {.mode = 0600, .beforeRename = {}});
        return made;
    }
    base::BioPtr bio(BIO_new_mem_buf(kept->data(), static_cast<int>(kept->size())));
    base::EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        throw std::runtime_error("the demo SSH key file " + file.string() + " holds no Ed25519 private key");
    }
    return describeDemoSSHKey(key.get());
}

// The 1Password stand-in of the demo: reached as localhost:<port>, its device
// registered at the first sign-in, one vault "Demo" with two logins, an API credential and an SSH key.
FakeVault::Options demoVaultOptions(const DemoSSHKey& ssh) {
    FakeVault::Options options;
    options.signInAddress = "localhost";
    options.signInAddressWithPort = true;
    const std::vector<FakeVaultAccess> access{{.acl = 0x20, .keyset = 0}};
    const nlohmann::json sshDetails = {
        {"fields", nlohmann::json::array({{{"t", "sshKey"},
                                           {"a", {{"sshKeyAttributes", {{"privateKey", ssh.privateKeyPEM},
                                                                        {"publicKey", ssh.publicKeyLine}}}}}}})}};
    std::vector<FakeVaultItem> items{
        {.uuid = std::string(demoLoginItemID),
         .overviewJSON = R"({"title":"GitHub"})",
         .detailsJSON = R"({"fields":[{"id":"username","designation":"username","value":"octo-demo"},)"
                        R"({"id":"password","designation":"password","value":"demo-password-1"}]})"},
        {.uuid = "demologinmailitem000000002",
         .overviewJSON = R"({"title":"Mail"})",
         .detailsJSON = R"({"fields":[{"id":"username","designation":"username","value":"demo@example.test"},)"
                        R"({"id":"password","designation":"password","value":"demo-password-2"}]})"},
        {.uuid = "demoapicredentialitem00003",
         .overviewJSON = R"({"title":"Deploy API"})",
         .detailsJSON = R"({"fields":[{"id":"credential","value":"demo-api-credential"}]})"},
        {.uuid = "demosshkeyitem000000000004",
         .overviewJSON = R"({"title":"Demo SSH Key"})",
         .detailsJSON = sshDetails.dump(),
         .templateUuid = "114"},
    };
    options.vaults = {{std::string(demoVaultID), std::string(demoVaultName), access, std::move(items)}};
    return options;
}

}  // namespace

LocalRealmServices::LocalRealmServices(const std::filesystem::path& demoSSHKeyFile) {
    const DemoSSHKey ssh = demoSSHKeyFile.empty() ? generateDemoSSHKey() : keptDemoSSHKey(demoSSHKeyFile);
    demoSSHPublicKey_ = ssh.publicKeyLine;
    broker_ = std::make_unique<FakeBroker>(brokerOptions());
    relay_ = std::make_unique<FakeRelay>(relayOptions());
    vault_ = std::make_unique<FakeVault>(demoVaultOptions(ssh));
}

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
        {"onePasswordURL", "https://" + vault_->signInAddress()},
        {"onePasswordAddress", "127.0.0.1:" + vaultPort},
        {"onePasswordSignInAddress", vault_->signInAddress()},
        {"serviceAccountToken", vault_->token()},
        {"certificateAuthority", caPath.string()},
        {"demoVault",
         {{"id", demoVaultID},
          {"name", demoVaultName},
          {"loginItem", demoLoginItemID},
          {"sshPublicKey", demoSSHPublicKey_}}},
    };
}

void LocalRealmServices::writeDirectory(const std::filesystem::path& directory) const {
    platform::createDirectories(directory, 0700);
    const std::filesystem::path caPath = std::filesystem::absolute(directory / realmServicesCAFileName);
    platform::writeFileAtomically(caPath, certificateAuthoritiesPEM());
    platform::writeFileAtomically(directory / realmServicesFileName, description(caPath).dump(2) + "\n");
}

int runLocalRealmServices(int argc, char** argv) {
    if ((argc != 2 && argc != 3) || argv[1][0] == '\0' || (argc == 3 && argv[2][0] == '\0')) {
        std::cerr << "usage: velthor-realm-services <directory> [<demo SSH key file>]\n";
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
        services.emplace(argc == 3 ? std::filesystem::path(argv[2]) : std::filesystem::path());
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
