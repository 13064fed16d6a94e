/*
 * Serves one-shot SSH requests to sign, check a key or verify a signature, and keeps parsed
 * signers in a table where callers reach them by number. handleSSHRequest decodes a JSON document
 * and passes its fields on to SignPrivate, ValidatePrivate or VerifySignature, which check sizes
 * before they parse. One-shot signing and signing by handle both end in signWithFlags, and
 * algorithmForFlags settles the algorithm for signing and verifying alike. The registry's mutex
 * guards its counter and its map, and a handle works from the Parse that returned it until
 * Destroy.
 */
#include "core/archive/cryptobridge.hpp"

#include <limits>
#include <optional>

#include "core/archive/broker.hpp"
#include "schema/strict_json.hpp"

namespace velthor::core::archive::cryptobridge {
namespace {

// The code raised by the checks in require; Registry::Parse raises keyAccessFailed for its own
// checks instead.
constexpr auto signingFailure = crypto::CoreCryptoErrorCode::signingUnavailable;

void require(bool ok) {
    if (!ok) fail(signingFailure);
}

ssh::PublicKey parsePublic(ByteView publicKey) {
    const auto key = ssh::parsePublicKey(publicKey);
    require(key.has_value());
    return *key;
}

// The algorithm name that the key type and flags allow, if any.
std::optional<std::string_view> algorithmForFlags(ssh::KeyType type, std::uint32_t flags) {
    // An ECDSA key matches none of these cases, so signWithFlags and VerifySignature refuse it
    // whatever the flags are.
    if (type == ssh::KeyType::ed25519 && flags == 0) return "ssh-ed25519";
    if (type == ssh::KeyType::rsa && flags == 2) return "rsa-sha2-256";
    if (type == ssh::KeyType::rsa && flags == 4) return "rsa-sha2-512";
    return std::nullopt;
}

struct SSHRequest {
    std::string op;
    SecretBytes privateKey;
    SecretBytes publicKey;
    SecretBytes payload;
    std::uint32_t flags = 0;
    SecretBytes signature;

    static constexpr auto jsonMembers() {
        using schema::strictjson::member;
        return std::make_tuple(member("op", &SSHRequest::op), member("privateKey", &SSHRequest::privateKey),
                               member("publicKey", &SSHRequest::publicKey), member("payload", &SSHRequest::payload),
                               member("flags", &SSHRequest::flags), member("signature", &SSHRequest::signature));
    }
};

}  // namespace

Bytes signWithFlags(const ssh::OwnedSigner& signer, ByteView payload, std::uint32_t flags) {
    // The algorithm is settled before the key is used, so a flag value that does not fit the key
    // type never reaches the signer.
    const auto algorithm = algorithmForFlags(signer.publicKey().type, flags);
    require(algorithm.has_value());
    Bytes signature = signer.SignWithAlgorithm(payload, *algorithm);
    Bytes blob = ssh::encodeSignatureBlob(*algorithm, signature);
    base::secureWipe(signature);
    return blob;
}

Bytes SignPrivate(ByteView privateKey, ByteView publicKey, ByteView payload, std::uint32_t flags) {
    require(privateKey.size() <= privateKeyLimit && publicKey.size() <= publicKeyLimit &&
            payload.size() <= payloadLimit);
    // Parsed first because broker::ParsePrivateKey takes the public key as the one to expect.
    const ssh::PublicKey expected = parsePublic(publicKey);
    // The signer wipes its key when it goes away, whatever the outcome.
    const auto signer = broker::ParsePrivateKey(privateKey, expected);
    return signWithFlags(*signer, payload, flags);
}

void ValidatePrivate(ByteView privateKey, ByteView publicKey) {
    require(privateKey.size() <= privateKeyLimit && publicKey.size() <= publicKeyLimit);
    const ssh::PublicKey expected = parsePublic(publicKey);
    // Only the parse matters here: a refused key leaves through fail, and an accepted one is
    // destroyed at once.
    broker::ParsePrivateKey(privateKey, expected)->Destroy();
}

void VerifySignature(ByteView publicKey, ByteView payload, ByteView signature, std::uint32_t flags) {
    require(publicKey.size() <= publicKeyLimit && payload.size() <= payloadLimit &&
            signature.size() <= signatureLimit);
    const ssh::PublicKey key = parsePublic(publicKey);
    const auto blob = ssh::parseSignatureBlob(signature);
    require(blob.has_value());
    const auto expected = algorithmForFlags(key.type, flags);
    // The blob names its own algorithm, but the flags decide: with an RSA key and flags 2, a blob
    // naming "rsa-sha2-512" is refused.
    require(expected.has_value() && blob->algorithm == *expected);
    // Only the canonical form passes: the blob written again equals the bytes given.
    require(ssh::encodeSignatureBlob(blob->algorithm, blob->signature) ==
            Bytes(signature.begin(), signature.end()));
    require(ssh::verifyWithAlgorithm(key, payload, blob->algorithm, blob->signature));
}

SecretBytes handleSSHRequest(std::string_view request) {
    SSHRequest decoded;
    schema::strictjson::decode(request, &decoded, sshRequestLimit, false);
    if (decoded.op == "sign") {
        Bytes blob = SignPrivate(decoded.privateKey, decoded.publicKey, decoded.payload, decoded.flags);
        SecretBytes response = SecretBytes::adopt(blob);
        return response;
    }
    if (decoded.op == "check_key") {
        ValidatePrivate(decoded.privateKey, decoded.publicKey);
    } else {
        // An op other than the three known ones fails here, before any key is parsed.
        require(decoded.op == "verify");
        VerifySignature(decoded.publicKey, decoded.payload, decoded.signature, decoded.flags);
    }
    // Failures leave by way of fail, so this byte is the only answer check_key and verify can
    // return.
    const std::uint8_t ok = 1;
    return SecretBytes(&ok, 1);
}

Bytes PublicKey(std::string_view entry) { return catalog::decodeEntry(entry).Key().wire(); }

Registry& Registry::shared() {
    // Never destroyed: calls from other threads may still arrive while the
    // process exits.
    static Registry* const registry = new Registry();
    return *registry;
}

std::uint64_t Registry::Parse(std::string_view item, std::string_view vaultID, std::string_view entry) {
    constexpr auto keyFailure = crypto::CoreCryptoErrorCode::keyAccessFailed;
    if (item.size() > broker::itemLimit || entry.size() > catalog::entryLimit || !catalog::isIdentifier(vaultID))
        fail(keyFailure);
    const catalog::Entry decoded = catalog::decodeEntry(entry);
    // Decoding and key parsing run before the lock is taken, so they do not hold up calls on other
    // handles.
    auto signer = broker::ParseItem(item, vaultID, decoded);

    const std::lock_guard guard(lock_);
    // Tested before the increment, so the counter cannot wrap to 0 and repeat old handles. From
    // 2^64-2 one more handle, 2^64-1, is given out; the next call destroys its new signer and
    // fails.
    if (next_ == std::numeric_limits<std::uint64_t>::max()) {
        signer->Destroy();
        fail(keyFailure);
    }
    ++next_;
    signers_.emplace(next_, std::move(signer));
    return next_;
}

Bytes Registry::Sign(std::uint64_t handle, ByteView data, std::uint32_t flags) {
    require(data.size() <= payloadLimit);
    // Held until the signature is made, so a concurrent Destroy cannot free the signer in use.
    const std::lock_guard guard(lock_);
    const auto found = signers_.find(handle);
    require(found != signers_.end());
    return signWithFlags(*found->second, data, flags);
}

void Registry::Destroy(std::uint64_t handle) {
    const std::lock_guard guard(lock_);
    const auto found = signers_.find(handle);
    if (found == signers_.end()) return;
    // The key is destroyed before its map entry goes; a second call with the same handle finds
    // nothing and returns.
    found->second->Destroy();
    signers_.erase(found);
}

}  // namespace velthor::core::archive::cryptobridge
