#pragma once
// Node keys, pre-shared keys and the disco key derived from a node key, with
// their text forms ("nodekey:", "privkey:", "psk:" followed by 64 hex digits),
// the byte helpers they share with the address text, and KeySet.
//
// Only NodePublicKey has a description. The private and pre-shared keys write
// their text form only through encodedText(), which a caller asks for by name
// (configuration files, key export); neither has a stream operator.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

#include "crypto/bytes.hpp"

namespace velthor::fernhop {

using base::Bytes;
using base::ByteView;
using base::SecretBytes;

inline constexpr std::size_t kKeySize = 32;

// The message of the disco key derivation: 41 ASCII bytes, the same on every
// node of this library.
inline constexpr std::string_view discoKeyLabel = "fernhop-disco-key-from-node-key/velthor/1";
static_assert(discoKeyLabel.size() == 41);

// fd7a:115c:a1e0::/48, the unique-local prefix of tunnel addresses.
inline constexpr std::array<std::uint8_t, 6> kTunnelAddressPrefix = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};

// True when no byte is non-zero (also for empty input).
bool isAllZero(ByteView bytes) noexcept;

class NodePublicKey {
public:
    static constexpr std::string_view prefix = "nodekey:";

    // FernhopError invalidKey unless exactly 32 bytes.
    explicit NodePublicKey(ByteView rawValue);
    // FernhopError invalidKey unless "nodekey:" followed by 64 hex digits.
    static NodePublicKey fromText(std::string_view text);

    const std::array<std::uint8_t, kKeySize>& rawValue() const noexcept { return raw_; }
    ByteView bytes() const noexcept { return raw_; }
    // "nodekey:" + 64 lowercase hex digits; also the encoded form.
    std::string description() const;
    // The node's IPv6 address inside the tunnel: the prefix, then the first 10
    // key bytes.
    std::array<std::uint8_t, 16> tunnelAddress() const noexcept;

    friend bool operator==(const NodePublicKey&, const NodePublicKey&) = default;

private:
    std::array<std::uint8_t, kKeySize> raw_{};
};

namespace detail {

// The 32 bytes of a secret key in a wiping buffer; every copy holds its own
// buffer.
class SecretKeyBytes {
public:
    const SecretBytes& rawValue() const noexcept { return raw_; }

protected:
    // FernhopError invalidKey unless exactly 32 bytes.
    explicit SecretKeyBytes(ByteView rawValue);
    SecretKeyBytes(const SecretKeyBytes& other);
    SecretKeyBytes& operator=(const SecretKeyBytes& other);
    SecretKeyBytes(SecretKeyBytes&&) noexcept = default;
    SecretKeyBytes& operator=(SecretKeyBytes&&) noexcept = default;
    ~SecretKeyBytes() = default;

    // prefix + 64 lowercase hex digits.
    std::string textWithPrefix(std::string_view prefix) const;

    SecretBytes raw_;
};

}  // namespace detail

class NodePrivateKey : public detail::SecretKeyBytes {
public:
    static constexpr std::string_view prefix = "privkey:";

    // FernhopError invalidKey unless exactly 32 bytes; the stored value is
    // clamped.
    explicit NodePrivateKey(ByteView rawValue);
    // FernhopError invalidKey unless "privkey:" followed by 64 hex digits.
    static NodePrivateKey fromEncodedText(std::string_view text);
    static NodePrivateKey generate();

    // "privkey:" + 64 hex digits. Key material: never log it.
    std::string encodedText() const;

    NodePublicKey publicKey() const;
    // HMAC-SHA256 keyed with this key over discoKeyLabel, clamped.
    SecretBytes discoPrivateKey() const;
    Bytes discoPublicKey() const;
};

class PresharedKey : public detail::SecretKeyBytes {
public:
    static constexpr std::string_view prefix = "psk:";

    // FernhopError invalidKey unless exactly 32 bytes; not clamped.
    explicit PresharedKey(ByteView rawValue);
    // FernhopError invalidKey unless "psk:" followed by 64 hex digits.
    static PresharedKey fromEncodedText(std::string_view text);
    static PresharedKey generate();

    // "psk:" + 64 hex digits. Key material: never log it.
    std::string encodedText() const;

    // Constant time over all 32 bytes.
    friend bool operator==(const PresharedKey& a, const PresharedKey& b) noexcept;
};

}  // namespace velthor::fernhop

template <>
struct std::hash<velthor::fernhop::NodePublicKey> {
    std::size_t operator()(const velthor::fernhop::NodePublicKey& key) const noexcept;
};

namespace velthor::fernhop {

// A set of node public keys that any thread may use; each operation holds the
// lock for its whole duration.
class KeySet {
public:
    KeySet() = default;
    KeySet(const KeySet&) = delete;
    KeySet& operator=(const KeySet&) = delete;

    void insert(const NodePublicKey& key);
    void remove(const NodePublicKey& key);
    bool contains(const NodePublicKey& key) const;

private:
    mutable std::mutex lock_;
    std::unordered_set<NodePublicKey> values_;
};

}  // namespace velthor::fernhop

// The encoded form of each key type is one JSON string holding its text form.
// A value that is not a string fails with the JSON library's own error, a
// string of the wrong form with FernhopError invalidKey.
namespace nlohmann {
template <>
struct adl_serializer<velthor::fernhop::NodePublicKey> {
    static velthor::fernhop::NodePublicKey from_json(const json& j);
    static void to_json(json& j, const velthor::fernhop::NodePublicKey& key);
};
template <>
struct adl_serializer<velthor::fernhop::NodePrivateKey> {
    static velthor::fernhop::NodePrivateKey from_json(const json& j);
    static void to_json(json& j, const velthor::fernhop::NodePrivateKey& key);
};
template <>
struct adl_serializer<velthor::fernhop::PresharedKey> {
    static velthor::fernhop::PresharedKey from_json(const json& j);
    static void to_json(json& j, const velthor::fernhop::PresharedKey& key);
};
}  // namespace nlohmann
