/*
 * Turns prefixed text, JSON strings and random bytes into checked 32-byte keys, writes them back
 * as text, and derives public and disco keys from a node's private key. Text passes first through
 * keyBytesFromText, which checks prefix and hex, and then through the key type's constructor,
 * which checks the length. Node private keys are clamped in their constructor, before anything is
 * derived from them or written out. KeySet stands apart: one mutex guards its hash set of public
 * keys.
 */
#include "fernhop/keys/node_keys.hpp"

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "fernhop/fernhop_error.hpp"
#include "fernhop/keys/fernhop_crypto.hpp"

namespace velthor::fernhop {

namespace {

[[noreturn]] void throwInvalidKey() {
    throw FernhopError(FernhopError::Code::invalidKey);
}

// The raw bytes of "<prefix><64 hex digits>" in a wiping buffer; FernhopError
// invalidKey for any other text. The length check is the key type's own.
SecretBytes keyBytesFromText(std::string_view text, std::string_view prefix) {
    // The match is exact and case-sensitive, and it must come first: substr below relies on the
    // text being at least as long as the prefix.
    if (!text.starts_with(prefix)) throwInvalidKey();
    auto bytes = base::decodeHex(text.substr(prefix.size()));
    // Only a failed decode ends here. 62 valid digits decode to 31 bytes, pass this point and are
    // refused by the key's constructor with the same error.
    if (!bytes) throwInvalidKey();
    return SecretBytes::adopt(*bytes);
}

std::string keyText(std::string_view prefix, ByteView raw) {
    std::string text(prefix);
    text += base::encodeHex(raw);
    return text;
}

// Brings a 32-byte X25519 scalar into its standard form: low three bits clear, top bit clear, next
// bit set. A first byte 0xFF becomes 0xF8, a last byte 0x00 becomes 0x40 and 0xFF becomes 0x7F.
// Clamping twice changes nothing, so a stored key survives being written and read again. The
// buffer must hold at least 32 bytes, as no size is checked.
void clamp(SecretBytes& key) noexcept {
    key[0] &= 0xF8;
    key[31] &= 0x7F;
    key[31] |= 0x40;
}

}  // namespace

bool isAllZero(ByteView bytes) noexcept {
    std::uint8_t accumulator = 0;
    // ORs every byte together without an early exit, so the work depends on the length and not on
    // where a non-zero byte lies.
    for (const std::uint8_t byte : bytes) accumulator |= byte;
    return accumulator == 0;
}

// NodePublicKey

NodePublicKey::NodePublicKey(ByteView rawValue) {
    // Must precede the copy: raw_ is a fixed array of 32 bytes, and a longer input would run past
    // its end.
    if (rawValue.size() != kKeySize) throwInvalidKey();
    std::copy(rawValue.begin(), rawValue.end(), raw_.begin());
}

NodePublicKey NodePublicKey::fromText(std::string_view text) {
    const auto bytes = keyBytesFromText(text, prefix);
    return NodePublicKey(bytes.span());
}

std::string NodePublicKey::description() const {
    return keyText(prefix, raw_);
}

std::array<std::uint8_t, 16> NodePublicKey::tunnelAddress() const noexcept {
    std::array<std::uint8_t, 16> address{};
    std::copy(kTunnelAddressPrefix.begin(), kTunnelAddressPrefix.end(), address.begin());
    // 6 prefix bytes and 10 key bytes fill the 16 exactly. Keys that agree in their first 10 bytes
    // therefore share an address.
    std::copy_n(raw_.begin(), 10, address.begin() + kTunnelAddressPrefix.size());
    return address;
}

// Secret keys

namespace detail {

SecretKeyBytes::SecretKeyBytes(ByteView rawValue) {
    if (rawValue.size() != kKeySize) throwInvalidKey();
    raw_ = SecretBytes(rawValue);
}

SecretKeyBytes::SecretKeyBytes(const SecretKeyBytes& other) : raw_(other.raw_.clone()) {}

SecretKeyBytes& SecretKeyBytes::operator=(const SecretKeyBytes& other) {
    // The clone is complete before the old buffer is replaced, so a clone that throws leaves this
    // key as it was.
    if (this != &other) raw_ = other.raw_.clone();
    return *this;
}

std::string SecretKeyBytes::textWithPrefix(std::string_view prefix) const {
    return keyText(prefix, raw_);
}

}  // namespace detail

// NodePrivateKey

NodePrivateKey::NodePrivateKey(ByteView rawValue) : SecretKeyBytes(rawValue) {
    // Text holding an unclamped key is accepted, but encodedText() then writes the clamped bytes,
    // which can differ from what was read.
    clamp(raw_);
}

NodePrivateKey NodePrivateKey::fromEncodedText(std::string_view text) {
    const auto bytes = keyBytesFromText(text, prefix);
    return NodePrivateKey(bytes.span());
}

NodePrivateKey NodePrivateKey::generate() {
    const auto bytes = FernhopCrypto::randomBytes(kKeySize);
    return NodePrivateKey(bytes.span());
}

std::string NodePrivateKey::encodedText() const {
    return textWithPrefix(prefix);
}

NodePublicKey NodePrivateKey::publicKey() const {
    return NodePublicKey(FernhopCrypto::x25519PublicKey(raw_));
}

SecretBytes NodePrivateKey::discoPrivateKey() const {
    const std::string_view label = discoKeyLabel;
    // The HMAC key is the clamped value, so inputs that clamp to the same key give the same disco
    // key. The output is 32 bytes, as clamp needs. Nothing is kept: each call derives it again.
    auto key = FernhopCrypto::hmacSHA256(
        raw_, ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
    clamp(key);
    return key;
}

Bytes NodePrivateKey::discoPublicKey() const {
    return FernhopCrypto::x25519PublicKey(discoPrivateKey());
}

// PresharedKey

PresharedKey::PresharedKey(ByteView rawValue) : SecretKeyBytes(rawValue) {}

PresharedKey PresharedKey::fromEncodedText(std::string_view text) {
    const auto bytes = keyBytesFromText(text, prefix);
    return PresharedKey(bytes.span());
}

PresharedKey PresharedKey::generate() {
    const auto bytes = FernhopCrypto::randomBytes(kKeySize);
    return PresharedKey(bytes.span());
}

std::string PresharedKey::encodedText() const {
    return textWithPrefix(prefix);
}

bool operator==(const PresharedKey& a, const PresharedKey& b) noexcept {
    // The bytes are secret, so the comparison must not reveal through its duration how many of
    // them match.
    return FernhopCrypto::constantTimeEqual(a.rawValue(), b.rawValue());
}

// KeySet

void KeySet::insert(const NodePublicKey& key) {
    const std::lock_guard guard(lock_);
    // Inserting a key that is already present leaves the set unchanged.
    values_.insert(key);
}

void KeySet::remove(const NodePublicKey& key) {
    const std::lock_guard guard(lock_);
    values_.erase(key);
}

bool KeySet::contains(const NodePublicKey& key) const {
    // The answer holds only while the lock is held; another thread may insert or remove the key
    // before the caller acts on it.
    const std::lock_guard guard(lock_);
    return values_.contains(key);
}

}  // namespace velthor::fernhop

std::size_t std::hash<velthor::fernhop::NodePublicKey>::operator()(
    const velthor::fernhop::NodePublicKey& key) const noexcept {
    const auto& raw = key.rawValue();
    // Hashes all 32 bytes. The explicit size keeps a zero byte inside the key from ending the view
    // early.
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

namespace nlohmann {

using velthor::fernhop::NodePrivateKey;
using velthor::fernhop::NodePublicKey;
using velthor::fernhop::PresharedKey;

// Returns the key instead of filling one in, because the key types have no default constructor.
NodePublicKey adl_serializer<NodePublicKey>::from_json(const json& j) {
    return NodePublicKey::fromText(j.get_ref<const std::string&>());
}

void adl_serializer<NodePublicKey>::to_json(json& j, const NodePublicKey& key) {
    j = key.description();
}

NodePrivateKey adl_serializer<NodePrivateKey>::from_json(const json& j) {
    return NodePrivateKey::fromEncodedText(j.get_ref<const std::string&>());
}

void adl_serializer<NodePrivateKey>::to_json(json& j, const NodePrivateKey& key) {
    j = key.encodedText();
}

PresharedKey adl_serializer<PresharedKey>::from_json(const json& j) {
    return PresharedKey::fromEncodedText(j.get_ref<const std::string&>());
}

void adl_serializer<PresharedKey>::to_json(json& j, const PresharedKey& key) {
    j = key.encodedText();
}

}  // namespace nlohmann
