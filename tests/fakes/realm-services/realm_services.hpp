#pragma once
// The local realm services: every outside service a realm needs, started
// together on loopback for the end-to-end tests and the local demo.
//
//   broker     the relay broker stand-in (HTTPS), which also pushes alerts to
//              the push inboxes of subscribed devices
//   relay      one DERP relay node, its STUN responder and its relay-map service
//   1Password  the 1Password server stand-in with its service-account token
//
// Each service has a throw-away certificate authority of its own; the
// directory's "ca.pem" holds the three CA certificates, which is the trust
// file a client of the whole stack uses. The directory's "services.json"
// (written last and atomically, so its presence means "ready") describes them:
//
//   {"realmOrigin": "https://localhost:<port>",
//    "relayMapURL": "https://127.0.0.1:<port>/derpmap/default.json",
//    "relayRegion": {...the relay map's region...},
//    "stunAddress": "127.0.0.1:<port>",
//    "onePasswordURL": "https://localhost:<port>",
//    "onePasswordAddress": "127.0.0.1:<port>",
//    "onePasswordSignInAddress": "localhost:<port>",
//    "serviceAccountToken": "ops_...",
//    "certificateAuthority": "<directory>/ca.pem",
//    "demoVault": {"id", "name", "loginItem", "sshPublicKey"}}
//
// The 1Password sign-in address is localhost with the port (the certificate
// names localhost), so a client reaches every service through the system's
// resolver and needs only the CA certificates. Its account holds the demo
// vault: two logins, an API credential and an SSH key (an Ed25519 key kept in
// a file given to the services, so that every start with that file has the
// same key; a fresh key of each start without one). The files are 0600 in
// a 0700 directory: the token is a test token of the stand-in, but a token all
// the same.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <optional>

#include <nlohmann/json.hpp>

#include "fakes/broker/fake_broker.hpp"
#include "fakes/relay/fake_relay.hpp"
#include "fakes/vault/fake_vault.hpp"

namespace velthor::testing {

inline constexpr std::string_view realmServicesFileName = "services.json";
inline constexpr std::string_view realmServicesCAFileName = "ca.pem";
// The 1Password stand-in's demo vault and its first login.
inline constexpr std::string_view demoVaultID = "demovault00000000000000001";
inline constexpr std::string_view demoVaultName = "Demo";
inline constexpr std::string_view demoLoginItemID = "demologingithubitem0000001";

// The request id and packet of a publication token that verifies under the
// realm's root key; none otherwise. The broker's publication reader here, so
// that it serves request packets and pushes them.
std::optional<FakeBroker::Entry> readPublishedRequest(std::string_view realm, std::span<const std::uint8_t> token);

class LocalRealmServices {
public:
    // The demo SSH key from `demoSSHKeyFile` (PKCS#8 PEM, made there 0600 when
    // the file does not exist); a fresh key when the path is empty. A file that
    // holds no Ed25519 private key throws std::runtime_error.
    explicit LocalRealmServices(const std::filesystem::path& demoSSHKeyFile = {});
    ~LocalRealmServices();
    LocalRealmServices(const LocalRealmServices&) = delete;
    LocalRealmServices& operator=(const LocalRealmServices&) = delete;

    FakeBroker& broker() noexcept { return *broker_; }
    FakeRelay& relay() noexcept { return *relay_; }
    FakeVault& vault() noexcept { return *vault_; }
    // The demo SSH key's public key as an OpenSSH line.
    const std::string& demoSSHPublicKey() const noexcept { return demoSSHPublicKey_; }

    // The three CA certificates, PEM, one after the other.
    std::string certificateAuthoritiesPEM() const;
    // services.json's content, naming `caPath`.
    nlohmann::json description(const std::filesystem::path& caPath) const;
    // Creates the directory (0700) when missing and writes ca.pem, then
    // services.json.
    void writeDirectory(const std::filesystem::path& directory) const;

private:
    std::string demoSSHPublicKey_;
    std::unique_ptr<FakeBroker> broker_;
    std::unique_ptr<FakeRelay> relay_;
    std::unique_ptr<FakeVault> vault_;
};

// The program: "velthor-realm-services <directory> [<demo SSH key file>]".
// Starts the services (with the demo SSH key kept in the file, when given),
// writes the directory, prints the path of services.json on standard output and
// runs until SIGTERM or SIGINT; then removes services.json and exits 0. Bad
// arguments exit 2, a failure to start or to write exits 1. Must be called
// before any other thread exists (it blocks the two signals for every thread).
int runLocalRealmServices(int argc, char** argv);

}  // namespace velthor::testing
