/*
 * Turns discovery messages into bytes and back, and carries them in packets sealed between two
 * disco keys. Sending runs from encode through NaClBox::seal to a packet laid out as magic, sender
 * key, nonce and box; open reads the same layout and hands the opened body to decode. Key and
 * nonce travel in the clear, so isMessage and sender can sort a packet before its box is opened. A
 * body or packet that breaks the layout ends in a TransportError.
 */
#include "peer-transport/discovery/discovery.hpp"

#include <algorithm>

#include "peer-transport/keys/nacl_box.hpp"
#include "peer-transport/transport_error.hpp"

namespace velthor::fernhop {

namespace {

constexpr std::uint8_t kVersion = 0;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kPingSize = 2 + DiscoveryMessage::transactionSize;  // 14, 46 with the node key
constexpr std::size_t kPongSize = 2 + DiscoveryMessage::transactionSize + DiscoveryEndpoint::wireSize;  // 32

[[noreturn]] void malformed() {
    throw TransportError(TransportError::Code::malformedPacket);
}

void append(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// subspan needs the range to lie inside the view, so callers compare the total size first.
Bytes slice(ByteView bytes, std::size_t offset, std::size_t count) {
    const auto part = bytes.subspan(offset, count);
    return Bytes(part.begin(), part.end());
}

}  // namespace

Bytes DiscoveryMessage::encode() const {
    Bytes out{static_cast<std::uint8_t>(kind()), kVersion};
    if (const Ping* ping = asPing()) {
        if (ping->transaction.size() != transactionSize) malformed();
        if (ping->nodeKey && ping->nodeKey->size() != kKeySize) malformed();
        append(out, ping->transaction);
        if (ping->nodeKey) append(out, *ping->nodeKey);
    } else if (const Pong* pong = asPong()) {
        if (pong->transaction.size() != transactionSize) malformed();
        append(out, pong->transaction);
        append(out, pong->observed.wireBytes());
    } else {
        // The pointer is used untested: with ping and pong ruled out above, the message has to be
        // the third kind.
        const auto& endpoints = asCallMeMaybe()->endpoints;
        if (endpoints.size() > maxEndpoints) throw TransportError(TransportError::Code::oversizedPacket);
        out.reserve(2 + endpoints.size() * DiscoveryEndpoint::wireSize);
        for (const DiscoveryEndpoint& endpoint : endpoints) append(out, endpoint.wireBytes());
    }
    return out;
}

DiscoveryMessage DiscoveryMessage::decode(ByteView plaintext) {
    if (plaintext.size() < 2 || plaintext[1] != kVersion) malformed();
    switch (plaintext[0]) {
        case static_cast<std::uint8_t>(Kind::ping): {
            if (plaintext.size() < kPingSize) malformed();
            std::optional<Bytes> nodeKey;
            // The key is read from 46 bytes on. A ping of 14 to 45 bytes decodes without one, and
            // its bytes after the transaction are ignored.
            if (plaintext.size() >= kPingSize + kKeySize) nodeKey = slice(plaintext, kPingSize, kKeySize);
            return ping(slice(plaintext, 2, transactionSize), std::move(nodeKey));
        }
        case static_cast<std::uint8_t>(Kind::pong): {
            if (plaintext.size() < kPongSize) malformed();
            return pong(slice(plaintext, 2, transactionSize),
                        DiscoveryEndpoint::fromWireBytes(plaintext.subspan(kPingSize, DiscoveryEndpoint::wireSize)));
        }
        case static_cast<std::uint8_t>(Kind::callMeMaybe): {
            const std::size_t fields = plaintext.size() - 2;
            // After the two leading bytes come 18 per endpoint: a body of 56 leaves 54, so three
            // endpoints at offsets 2, 20 and 38. A body of 2 bytes is an empty list; one of 57 is
            // refused.
            if (fields % DiscoveryEndpoint::wireSize != 0 || plaintext.size() > maxEncodedSize) malformed();
            std::vector<DiscoveryEndpoint> endpoints;
            endpoints.reserve(fields / DiscoveryEndpoint::wireSize);
            for (std::size_t offset = 2; offset < plaintext.size(); offset += DiscoveryEndpoint::wireSize) {
                endpoints.push_back(DiscoveryEndpoint::fromWireBytes(plaintext.subspan(offset, DiscoveryEndpoint::wireSize)));
            }
            return callMeMaybe(std::move(endpoints));
        }
        default:
            malformed();
    }
}

bool Discovery::isMessage(ByteView packet) noexcept {
    return packet.size() >= magic.size() && std::equal(magic.begin(), magic.end(), packet.begin());
}

// The key is copied from the clear header without opening the box, so it is the sender's claim
// until open succeeds.
std::optional<Bytes> Discovery::sender(ByteView packet) {
    if (!isMessage(packet) || packet.size() < minPacketSize) return std::nullopt;
    return slice(packet, magic.size(), kKeySize);
}

Bytes Discovery::seal(const DiscoveryMessage& message, ByteView peerKey, ByteView privateKey) {
    // A nonce must not repeat for the same pair of keys, so each packet draws a new one and
    // carries it along for open.
    const Bytes nonce = NaClBox::randomBytes(NaClBox::nonceSize);
    const Bytes ownKey = NaClBox::publicKey(privateKey);
    const Bytes body = message.encode();
    const Bytes box = NaClBox::seal(body, nonce, peerKey, privateKey);
    Bytes packet;
    packet.reserve(headerSize + box.size());
    append(packet, magic);
    append(packet, ownKey);
    append(packet, nonce);
    append(packet, box);
    return packet;
}

Discovery::Opened Discovery::open(ByteView packet, ByteView privateKey) {
    // The size check comes first because the three subspans below rely on a complete header.
    if (!isMessage(packet) || packet.size() < minPacketSize) malformed();
    const ByteView senderKey = packet.subspan(magic.size(), kKeySize);
    const ByteView nonce = packet.subspan(magic.size() + kKeySize, NaClBox::nonceSize);
    const ByteView box = packet.subspan(headerSize);
    const Bytes body = NaClBox::open(box, nonce, senderKey, privateKey);
    // senderKey is a view into the caller's packet; the result takes a copy so that it can outlive
    // that buffer.
    return Opened{Bytes(senderKey.begin(), senderKey.end()), DiscoveryMessage::decode(body)};
}

}  // namespace velthor::fernhop
