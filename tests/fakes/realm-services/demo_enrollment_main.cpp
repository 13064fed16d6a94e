// velthor-demo-enrollment: the issuer of the local demo realm. It plays the
// realm administrator for the local realm services: it keeps the realm's root
// and request key pairs in one file and issues the enrollment of a device.
//
//   velthor-demo-enrollment <keys file> <origin> <device public key> <role>...
//
// <keys file> is created (0600, in an existing directory) with fresh key pairs
// when missing and read otherwise: {"root": {"public", "private"}, "request":
// {"public", "private"}} as base58 texts. <role> is requester or approver (one
// to three distinct roles). The device gets the rights read and ssh_sign on
// everything; an approver gets the request private key. The enrollment
// envelope (without a service-account token: the token travels apart) goes to
// standard output. Exit status: 0 issued; 1 the keys file or the issuing failed;
// 2 bad arguments. Nothing secret is printed on standard error.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/enrollment_issuing.hpp"
#include "identity/keys.hpp"
#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"

namespace {
namespace demo_enrollment {

using velthor::identity::RealmRight;
using velthor::identity::RealmRole;
namespace VelthorIdentity = velthor::identity::VelthorIdentity;

constexpr std::size_t maximumKeysFileBytes = 4096;

struct DemoRealmKeys {
    std::string rootPublic;
    std::string rootPrivate;
    std::string requestPublic;
    std::string requestPrivate;

    ~DemoRealmKeys() {
        velthor::identity::wipeData(rootPrivate);
        velthor::identity::wipeData(requestPrivate);
    }
};

// Reads the keys file, or creates it with two fresh key pairs.
void loadOrCreateKeys(const std::filesystem::path& file, DemoRealmKeys& keys) {
    if (auto bytes = velthor::platform::readFile(file, maximumKeysFileBytes)) {
        auto json = nlohmann::json::parse(bytes->begin(), bytes->end());
        keys.rootPublic = json.at("root").at("public").get<std::string>();
        keys.rootPrivate = json.at("root").at("private").get<std::string>();
        keys.requestPublic = json.at("request").at("public").get<std::string>();
        keys.requestPrivate = json.at("request").at("private").get<std::string>();
        velthor::identity::wipeData(std::span<std::uint8_t>(bytes->data(), bytes->size()));
        return;
    }
    const VelthorIdentity::RealmKeyPair root = VelthorIdentity::generateRealmKeyPair();
    const VelthorIdentity::RealmKeyPair request = VelthorIdentity::generateRealmKeyPair();
    keys.rootPublic = root.publicKey;
    keys.rootPrivate = root.privateKey;
    keys.requestPublic = request.publicKey;
    keys.requestPrivate = request.privateKey;
    std::string text = nlohmann::json{{"root", {{"public", keys.rootPublic}, {"private", keys.rootPrivate}}},
                                      {"request", {{"public", keys.requestPublic}, {"private", keys.requestPrivate}}}}
                           .dump(2);
    const mode_t previous = ::umask(077);
    try {
        velthor::platform::writeFileAtomically(file, text);
    } catch (...) {
        ::umask(previous);
        velthor::identity::wipeData(text);
        throw;
    }
    ::umask(previous);
    velthor::identity::wipeData(text);
}

std::optional<RealmRole> roleNamed(std::string_view name) {
    if (name == "requester") return RealmRole::requester;
    if (name == "approver") return RealmRole::approver;
    return std::nullopt;
}

int run(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: velthor-demo-enrollment <keys file> <origin> <device public key> <role>...\n";
        return 2;
    }
    std::vector<RealmRole> roles;
    bool approver = false;
    for (int i = 4; i < argc; ++i) {
        const auto role = roleNamed(argv[i]);
        if (!role) {
            std::cerr << "velthor-demo-enrollment: a role is requester or approver\n";
            return 2;
        }
        approver = approver || *role == RealmRole::approver;
        roles.push_back(*role);
    }
    try {
        DemoRealmKeys keys;
        loadOrCreateKeys(argv[1], keys);
        const std::vector<RealmRight> rights{RealmRight("read", {"*", "*", "*"}),
                                             RealmRight("ssh_sign", {"*", "*", "*"})};
        const std::string envelope = VelthorIdentity::issueRealmEnrollment(
            argv[3], roles, rights, velthor::identity::VelthorRootPublicKey(keys.rootPublic), keys.rootPrivate,
            keys.requestPublic,
            approver ? std::optional<std::string_view>(keys.requestPrivate) : std::nullopt, argv[2],
            static_cast<std::int64_t>(std::time(nullptr)), std::nullopt);
        std::cout << envelope << std::flush;
        return 0;
    } catch (...) {
        // The failure's type and case only: the texts around may hold key material.
        std::cerr << "velthor-demo-enrollment: " << velthor::platform::describeFailure(std::current_exception())
                  << "\n";
        return 1;
    }
}

}  // namespace demo_enrollment
}  // namespace

int main(int argc, char** argv) { return demo_enrollment::run(argc, argv); }
