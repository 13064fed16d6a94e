#pragma once
// SSH private key files: an OpenSSH "openssh-key-v1" block, or a PKCS#1
// ("RSA PRIVATE KEY"), PKCS#8 ("PRIVATE KEY") or SEC 1 ("EC PRIVATE KEY") key in
// PEM armour, unencrypted. Key types: RSA, ECDSA on P-256, P-384 and P-521, and
// Ed25519. An encrypted key is refused without asking for a pass phrase.

#include <optional>
#include <string>

#include "core/archive/bytes.hpp"
#include "crypto/core_crypto_openssl.hpp"
#include "sshagent/wire/ssh_wire.hpp"

namespace velthor::core::archive::ssh {

// The keys and signers here are built on the SSH wire forms of the sshagent/wire
// module (public keys, key types, readers and writers).
using namespace velthor::sshagent::wire;

struct PemBlock {
    std::string label;
    bool encrypted = false;  // a "Proc-Type" header naming ENCRYPTED
    SecretBytes body;        // the decoded base64 body
};

// The first PEM block of the text: "-----BEGIN <label>-----", optional
// "Key: value" header lines, the base64 body (spaces, tabs and line breaks
// ignored), "-----END <label>-----" followed only by white space on its line.
std::optional<PemBlock> decodePem(std::string_view text);

struct ParsedPrivateKey {
    base::EvpPkeyPtr key;
    PublicKey publicKey;  // derived from the private values
};

// Parses and checks an unencrypted private key file: RSA primes must multiply to
// the modulus with e*d = 1 modulo each p - 1; an ECDSA scalar must lie in
// [1, n - 1] and yield the stored public point; an OpenSSH Ed25519 key's stored
// public halves must equal the one derived from its seed. Fails with
// keyAccessFailed.
ParsedPrivateKey parsePrivateKeyFile(ByteView file);

}  // namespace velthor::core::archive::ssh
