/*
 * Turns discovery messages into sealed packets and back. Sealing encodes the message to plaintext,
 * boxes it under a fresh nonce and puts magic, sender key and nonce in front; opening checks the
 * magic and length, splits those fields off, opens the box and decodes what it held. The variants
 * with a private key and with a shared key differ only in the box call they hand to a common
 * template, so the packet layout is written once and read once. Nothing is kept between calls, and
 * failures leave as exceptions, except in the two header peeks, which answer false or an empty
 * optional.
 */
#include "fernhop/discovery/discovery.hpp"

#include <algorithm>

#include "base/byte_cursor.hpp"
#include "fernhop/keys/nacl_box.hpp"
#include "fernhop/keys/node_keys.hpp"
#include "fernhop/transport_error.hpp"

namespace velthor::fernhop {

namespace {

constexpr std::uint8_t kVersion = 0;

// Being noreturn, it can end the default branch of decode, which has no value to return.
[[noreturn]] void malformed() {
    throw TransportError(TransportError::Code::malformedPacket);
}

void append(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// The variant's index gives the type byte, so a pong at index 1 is written as 2. The last branch
// dereferences its pointer unchecked because only three alternatives exist; a fourth kind needs
// its own branch before it.
Bytes DiscoveryMessage::encode() const {
    Bytes out{static_cast<std::uint8_t>(kind()), kVersion};
    if (const Ping* ping = asPing()) {
        if (ping->transaction.size() != transactionSize) malformed();
        // The fields carry no length prefix, so decode finds them by position. A 31-byte key would
        // be read back as no key at all.
        if (ping->nodeKey && ping->nodeKey->size() != kKeySize) malformed();
        append(out, ping->transaction);
        if (ping->nodeKey) append(out, *ping->nodeKey);
    } else if (const Pong* pong = asPong()) {
        if (pong->transaction.size() != transactionSize) malformed();
        append(out, pong->transaction);
        append(out, pong->observed.wireBytes());
    } else {
        const auto& endpoints = asCallMeMaybe()->endpoints;
        // The same limit bounds decode, where 128 endpoints make the largest accepted plaintext: 2
        // + 128 x 18 = 2306 bytes.
        if (endpoints.size() > maxEndpoints) throw TransportError(TransportError::Code::oversizedPacket);
        out.reserve(2 + endpoints.size() * DiscoveryEndpoint::wireSize);
        for (const DiscoveryEndpoint& endpoint : endpoints) append(out, endpoint.wireBytes());
    }
    return out;
}

DiscoveryMessage DiscoveryMessage::decode(ByteView plaintext) {
    // Type and version, then the type's fields. Bytes after a ping's or pong's
    // fields are left for later versions of the format and ignored.
    base::ByteReader reader(plaintext);
    std::uint8_t kind = 0;
    std::uint8_t version = 0;
    if (!reader.readU8(kind) || !reader.readU8(version) || version != kVersion) malformed();
    ByteView transaction;
    ByteView field;
    switch (kind) {
        case static_cast<std::uint8_t>(Kind::ping): {
            if (!reader.readBytes(transactionSize, transaction)) malformed();
            std::optional<Bytes> nodeKey;
            // A failed read is no error here: the key is optional, and fewer than 32 leftover
            // bytes are ignored. A ping is thus 14 bytes, or 46 with its key.
            if (reader.readBytes(kKeySize, field)) nodeKey = Bytes(field.begin(), field.end());
            // The views point into the caller's plaintext, which openPacket drops on return, so
            // the message takes its own copies.
            return ping(Bytes(transaction.begin(), transaction.end()), std::move(nodeKey));
        }
        case static_cast<std::uint8_t>(Kind::pong): {
            if (!reader.readBytes(transactionSize, transaction) || !reader.readBytes(DiscoveryEndpoint::wireSize, field)) {
                malformed();
            }
            return pong(Bytes(transaction.begin(), transaction.end()), DiscoveryEndpoint::fromWireBytes(field));
        }
        case static_cast<std::uint8_t>(Kind::callMeMaybe): {
            // Unlike the other kinds, trailing bytes are refused: 36 bytes after the header are
            // two endpoints, 37 are malformed. No bytes at all give an empty list.
            if (plaintext.size() > maxEncodedSize || reader.remaining() % DiscoveryEndpoint::wireSize != 0) malformed();
            std::vector<DiscoveryEndpoint> endpoints;
            endpoints.reserve(reader.remaining() / DiscoveryEndpoint::wireSize);
            while (reader.readBytes(DiscoveryEndpoint::wireSize, field)) {
                endpoints.push_back(DiscoveryEndpoint::fromWireBytes(field));
            }
            return callMeMaybe(std::move(endpoints));
        }
        default:
            malformed();
    }
}

bool Discovery::isMessage(ByteView packet) noexcept {
    // The size test must come first, or the comparison would read past the end of a short packet.
    return packet.size() >= magic.size() && std::equal(magic.begin(), magic.end(), packet.begin());
}

std::optional<Bytes> Discovery::sender(ByteView packet) {
    if (!isMessage(packet) || packet.size() < minPacketSize) return std::nullopt;
    const ByteView senderKey = packet.subspan(magic.size(), kKeySize);
    return Bytes(senderKey.begin(), senderKey.end());
}

Bytes Discovery::seal(const DiscoveryMessage& message, ByteView peerKey, ByteView privateKey) {
    return seal(message, peerKey, privateKey, NaClBox::publicKey(privateKey));
}

namespace {

// Magic, sender key, nonce, then the box of the encoded message under the
// nonce, which `sealBody` makes.
template <typename SealBody>
Bytes sealPacket(const DiscoveryMessage& message, ByteView ownKey, SealBody&& sealBody) {
    // Each packet needs its own nonce, since two boxes under one key and nonce would reveal how
    // their contents relate.
    const Bytes nonce = NaClBox::randomBytes(NaClBox::nonceSize);
    const Bytes body = message.encode();
    const Bytes box = sealBody(body, nonce);
    Bytes packet;
    packet.reserve(Discovery::headerSize + box.size());
    append(packet, Discovery::magic);
    append(packet, ownKey);
    append(packet, nonce);
    append(packet, box);
    return packet;
}

// Magic, sender key, nonce, then the box, which must hold at least its
// authentication tag; `openBox` opens the box under the nonce and sender key.
template <typename OpenBox>
Discovery::Opened openPacket(ByteView packet, OpenBox&& openBox) {
    // The minimum of 78 bytes is the 62-byte header plus the 16-byte tag, so the box passed on
    // below is never shorter than a tag.
    if (!Discovery::isMessage(packet) || packet.size() < Discovery::minPacketSize) malformed();
    base::ByteReader reader(packet);
    ByteView senderKey;
    ByteView nonce;
    if (!reader.skip(Discovery::magic.size()) || !reader.readBytes(kKeySize, senderKey) ||
        !reader.readBytes(NaClBox::nonceSize, nonce)) {
        malformed();
    }
    // If the box does not open, the exception leaves before any of its content reaches decode.
    const Bytes body = openBox(reader.rest(), nonce, senderKey);
    return Discovery::Opened{Bytes(senderKey.begin(), senderKey.end()), DiscoveryMessage::decode(body)};
}

}  // namespace

Bytes Discovery::seal(const DiscoveryMessage& message, ByteView peerKey, ByteView privateKey, ByteView ownKey) {
    // The own key is copied into the header as it is, so another length would shift the nonce and
    // box that a receiver finds by offset. The peer key's length is left to the box.
    if (privateKey.size() != kKeySize || ownKey.size() != kKeySize) {
        throw TransportError(TransportError::Code::invalidKey);
    }
    return sealPacket(message, ownKey,
                      [&](ByteView body, ByteView nonce) { return NaClBox::seal(body, nonce, peerKey, privateKey); });
}

Bytes Discovery::sealWithKey(const DiscoveryMessage& message, const base::SecretBytes& sharedKey, ByteView ownKey) {
    if (ownKey.size() != kKeySize) throw TransportError(TransportError::Code::invalidKey);
    return sealPacket(message, ownKey,
                      [&](ByteView body, ByteView nonce) { return NaClBox::sealWithKey(body, nonce, sharedKey); });
}

Discovery::Opened Discovery::open(ByteView packet, ByteView privateKey) {
    // The sender key comes from the packet itself, so the caller need not know beforehand who sent
    // it.
    return openPacket(packet, [&](ByteView box, ByteView nonce, ByteView senderKey) {
        return NaClBox::open(box, nonce, senderKey, privateKey);
    });
}

Discovery::Opened Discovery::openWithKey(ByteView packet, const base::SecretBytes& sharedKey) {
    // The sender key is unused here because the shared key already stands for the pair; it is
    // still returned in Opened.
    return openPacket(packet, [&](ByteView box, ByteView nonce, ByteView) {
        return NaClBox::openWithKey(box, nonce, sharedKey);
    });
}

}  // namespace velthor::fernhop
