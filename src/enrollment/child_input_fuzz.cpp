// libFuzzer target: the standard input of the enrollment program's child modes
// (the device's public key text). The first input byte picks the mode (bit 0:
// requester and approver, else requester alone); the rest is written to the
// child's standard input. The root item's secrets are a fixed pair of fresh
// realm key pairs, so the only outcomes are an enrollment written (0) or a
// refused input (5), never a crash or another status.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "enrollment/issuance.hpp"
#include "identity/enrollment_issuing.hpp"

using namespace velthor;
using namespace velthor::enrollment;

namespace {

struct RootSecrets {
    identity::VelthorIdentity::RealmKeyPair root = identity::VelthorIdentity::generateRealmKeyPair();
    identity::VelthorIdentity::RealmKeyPair request = identity::VelthorIdentity::generateRealmKeyPair();
};

const RootSecrets& secrets() {
    static const RootSecrets value;
    return value;
}

void setVariable(std::string_view name, const std::string& value) {
    ::setenv(std::string(name).c_str(), value.c_str(), 1);
}

// All of `bytes` into `fd`; the inputs are kept below a pipe's capacity.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::size_t drain(int fd) {
    std::size_t total = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return total;
        total += static_cast<std::size_t>(got);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    const bool approver = (data[0] & 1) != 0;
    const RootSecrets& keys = secrets();
    setVariable(rootPublicKeyVariable, keys.root.publicKey);
    setVariable(rootPrivateKeyVariable, keys.root.privateKey);
    setVariable(requestPublicKeyVariable, keys.request.publicKey);
    setVariable(requestPrivateKeyVariable, keys.request.privateKey);

    int input[2];
    int output[2];
    if (::pipe(input) != 0) std::abort();
    if (::pipe(output) != 0) std::abort();
    if (!writeAll(input[1], data + 1, size - 1)) std::abort();
    ::close(input[1]);

    std::vector<identity::RealmRole> roles{identity::RealmRole::requester};
    if (approver) roles.push_back(identity::RealmRole::approver);
    const int status = issueInChild(roles, std::nullopt, "https://realm.example", input[0], output[1]);
    ::close(input[0]);
    ::close(output[1]);
    const std::size_t written = drain(output[0]);
    ::close(output[0]);
    ::unsetenv(std::string(requestPrivateKeyVariable).c_str());

    if (status == 0 && written == 0) std::abort();
    if (status != 0 && (status != 5 || written != 0)) std::abort();
    return 0;
}
