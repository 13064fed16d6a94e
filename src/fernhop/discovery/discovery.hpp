#pragma once
// Disco: ping, pong and call-me-maybe, sealed in NaCl boxes under the nodes'
// disco keys and sent over UDP or through the relay beside the tunnel
// traffic. This layer builds, seals, opens and parses; when to send what is
// the network transport's business.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "crypto/bytes.hpp"
#include "fernhop/discovery/discovery_endpoint.hpp"

namespace velthor::fernhop {

using base::Bytes;
using base::ByteView;

class DiscoveryMessage {
public:
    // The type byte of each message.
    enum class Kind : std::uint8_t { ping = 1, pong = 2, callMeMaybe = 3 };

    static constexpr std::size_t transactionSize = 12;
    static constexpr std::size_t maxEndpoints = 128;
    // 2 + 18 x 128.
    static constexpr std::size_t maxEncodedSize = 2 + DiscoveryEndpoint::wireSize * maxEndpoints;

    struct Ping {
        Bytes transaction;                // 12 bytes
        std::optional<Bytes> nodeKey;     // the sender's 32-byte node public key
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Pong {
        Bytes transaction;                // the ping's 12 bytes
        DiscoveryEndpoint observed;       // where the ping was seen to come from
        friend bool operator==(const Pong&, const Pong&) = default;
    };
    struct CallMeMaybe {
        std::vector<DiscoveryEndpoint> endpoints;  // at most 128
        friend bool operator==(const CallMeMaybe&, const CallMeMaybe&) = default;
    };

    static DiscoveryMessage ping(Bytes transaction, std::optional<Bytes> nodeKey = std::nullopt) {
        return DiscoveryMessage(Ping{std::move(transaction), std::move(nodeKey)});
    }
    static DiscoveryMessage pong(Bytes transaction, DiscoveryEndpoint observed) {
        return DiscoveryMessage(Pong{std::move(transaction), std::move(observed)});
    }
    static DiscoveryMessage callMeMaybe(std::vector<DiscoveryEndpoint> endpoints) {
        return DiscoveryMessage(CallMeMaybe{std::move(endpoints)});
    }

    Kind kind() const noexcept { return static_cast<Kind>(value_.index() + 1); }
    const Ping* asPing() const noexcept { return std::get_if<Ping>(&value_); }
    const Pong* asPong() const noexcept { return std::get_if<Pong>(&value_); }
    const CallMeMaybe* asCallMeMaybe() const noexcept { return std::get_if<CallMeMaybe>(&value_); }

    // The plaintext: type, version 0, the fields. TransportError
    // malformedPacket (field sizes), oversizedPacket (more than 128
    // endpoints) or invalidEndpoint (an endpoint that is not an IP literal).
    Bytes encode() const;
    // TransportError malformedPacket or invalidEndpoint.
    static DiscoveryMessage decode(ByteView plaintext);

    friend bool operator==(const DiscoveryMessage&, const DiscoveryMessage&) = default;

private:
    explicit DiscoveryMessage(std::variant<Ping, Pong, CallMeMaybe> value) : value_(std::move(value)) {}

    // Alternative order matches Kind.
    std::variant<Ping, Pong, CallMeMaybe> value_;
};

struct Discovery {
    Discovery() = delete;

    // "KZ" and the UTF-8 bytes of U+1F4AC.
    static constexpr std::array<std::uint8_t, 6> magic = {0x4B, 0x5A, 0xF0, 0x9F, 0x92, 0xAC};
    // magic, sender's disco public key, nonce, and a box with an empty body.
    static constexpr std::size_t headerSize = 6 + 32 + 24;
    static constexpr std::size_t minPacketSize = headerSize + 16;

    struct Opened {
        Bytes sender;  // the sender's 32-byte disco public key
        DiscoveryMessage message;
    };

    // True when the bytes begin with the magic.
    static bool isMessage(ByteView packet) noexcept;
    // The 32 bytes after the magic of a packet of at least 78 bytes; opens
    // nothing.
    static std::optional<Bytes> sender(ByteView packet);
    // The packet: magic, own disco public key, a fresh 24-byte nonce, the box
    // of the message sealed to peerKey. The own public key is derived from
    // privateKey (TransportError invalidKey unless 32 bytes).
    static Bytes seal(const DiscoveryMessage& message, ByteView peerKey, ByteView privateKey);
    // The same packet for a sender that keeps its disco public key: ownKey
    // must be the public half of privateKey; no derivation is made here.
    // TransportError invalidKey unless both keys are 32 bytes, then as above.
    static Bytes seal(const DiscoveryMessage& message, ByteView peerKey, ByteView privateKey, ByteView ownKey);
    // The same packet for a sender that also keeps the box's shared key with
    // the peer (NaClBox::sharedKey of peerKey and privateKey): ownKey must be
    // 32 bytes (TransportError invalidKey), then the failures of the box.
    static Bytes sealWithKey(const DiscoveryMessage& message, const base::SecretBytes& sharedKey, ByteView ownKey);
    // TransportError malformedPacket for a packet that is not disco or is too
    // short; the failures of the box and of decoding.
    static Opened open(ByteView packet, ByteView privateKey);
    // open with the box's shared key of the packet's sender key and the own
    // private key, which the caller has found by the sender key; the same
    // failures.
    static Opened openWithKey(ByteView packet, const base::SecretBytes& sharedKey);
};

}  // namespace velthor::fernhop
