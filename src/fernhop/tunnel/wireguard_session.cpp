// WireGuard transport data: encryption with the current session, the
// receiving half for type 4 messages, keepalives, the replay window and the
// promotion of a confirmed `next` session.

#include <algorithm>
#include <cstring>
#include <span>

#include "base/byte_cursor.hpp"
#include "fernhop/tunnel/wireguard.hpp"
#include "fernhop/tunnel/wireguard_noise.hpp"

namespace velthor::fernhop {

namespace {

using WGCode = WireGuardErrorCode;

// The inner packet cut to the length its own header states; none when the
// plaintext is not a whole IPv6 or IPv4 packet.
std::optional<std::size_t> statedLength(ByteView plaintext) noexcept {
    if (plaintext.empty()) return std::nullopt;
    const int version = plaintext[0] >> 4;
    std::size_t length = 0;
    if (version == 6) {
        if (plaintext.size() < 40) return std::nullopt;
        length = 40 + std::size_t{base::loadU16BE(plaintext.data() + 4)};
    } else if (version == 4) {
        const std::size_t headerWords = plaintext[0] & 0x0F;
        if (plaintext.size() < 20 || headerWords < 5) return std::nullopt;
        length = base::loadU16BE(plaintext.data() + 2);
        if (length < 4 * headerWords) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (plaintext.size() < length) return std::nullopt;
    return length;
}

}  // namespace

bool WireGuard::ReplayWindow::accept(std::uint64_t counter) noexcept {
    if (counter > kCounterLimit) return false;
    // The first write allocates the ring's words (a failed allocation ends
    // the process, as every allocation under noexcept does).
    if (!highest) {
        highest = counter;
    } else {
        const std::uint64_t h = *highest;
        if (counter <= h && h - counter > kSize - 1) return false;
        if (counter > h) {
            const std::uint64_t highWord = h / 64;
            const std::uint64_t counterWord = counter / 64;
            if (highWord < counterWord) {
                if (counterWord - (highWord + 1) < kWords - 1) {
                    for (std::uint64_t w = highWord + 1; w <= counterWord; ++w) bits[w % kWords] = 0;
                } else {
                    bits.fill(0);
                }
            }
            highest = counter;
        }
    }
    const std::uint64_t bit = std::uint64_t{1} << (counter % 64);
    std::uint64_t& word = bits[(counter / 64) % kWords];
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
}

bool WireGuard::ReplayWindow::accepts(std::uint64_t counter) const noexcept {
    if (counter > kCounterLimit) return false;
    // Above the highest counter every bit is clear: accept() clears the
    // words it moves into, and the bits above the highest one in its word
    // were never set.
    if (!highest || counter > *highest) return true;
    if (*highest - counter > kSize - 1) return false;
    const std::uint64_t bit = std::uint64_t{1} << (counter % 64);
    return (bits[(counter / 64) % kWords] & bit) == 0;
}

bool WireGuard::canSend(double now) const noexcept {
    return current_ && now - current_->created < kSessionLifetime && current_->sendCounter <= kCounterLimit;
}

void WireGuard::checkSendable(std::size_t payloadSize, double now) const {
    if (!current_) throw Error(WGCode::notEstablished);
    if (!canSend(now)) throw Error(WGCode::expired);
    if (payloadSize > kMaximumPayload) throw Error(WGCode::invalidPacket);
}

Bytes WireGuard::encrypt(ByteView payload, double now) {
    checkSendable(payload.size(), now);
    // Header, the payload padded with zeros to a multiple of 16, the tag: the
    // payload is copied once and sealed where it lies.
    // Only the padding and the tag's place are zeroed, not the whole message.
    const std::size_t padded = (payload.size() + 15) / 16 * 16;
    Bytes message;
    message.reserve(kTransportHeaderSize + padded + FernhopCrypto::tagSize);
    message.resize(kTransportHeaderSize);
    message.insert(message.end(), payload.begin(), payload.end());
    message.resize(kTransportHeaderSize + padded + FernhopCrypto::tagSize);
    return sealTransport(std::move(message), padded);
}

Bytes WireGuard::encrypt(Bytes&& payload, double now) {
    const std::size_t padded = (payload.size() + 15) / 16 * 16;
    const std::size_t total = kTransportHeaderSize + padded + FernhopCrypto::tagSize;
    if (payload.capacity() < total) return encrypt(ByteView(payload), now);
    checkSendable(payload.size(), now);
    // The payload moves up behind the header's place within its own buffer;
    // what lies behind it, padding and the tag's place, is zeroed by the
    // resize (the move writes only below it).
    Bytes message = std::move(payload);
    const std::size_t size = message.size();
    message.resize(total);
    std::memmove(message.data() + kTransportHeaderSize, message.data(), size);
    return sealTransport(std::move(message), padded);
}

Bytes WireGuard::sealTransport(Bytes message, std::size_t padded) {
    const std::uint64_t counter = current_->sendCounter;
    base::storeU32LE(message.data(), 4);
    base::storeU32LE(message.data() + 4, current_->remoteIndex);
    base::storeU32LE(message.data() + 8, static_cast<std::uint32_t>(counter));
    base::storeU32LE(message.data() + 12, static_cast<std::uint32_t>(counter >> 32));
    const auto nonce = noise::transportNonce(counter);
    const std::span<std::uint8_t> text(message.data() + kTransportHeaderSize, padded);
    if (!current_->sealer) {
        current_->sealer =
            std::make_unique<FernhopCrypto::ChaChaPolyKey>(current_->sendKey, FernhopCrypto::ChaChaPolyKey::Use::seal);
    }
    current_->sealer->sealInPlace(nonce, text,
                                  std::span<std::uint8_t, FernhopCrypto::tagSize>(
                                      message.data() + kTransportHeaderSize + padded, FernhopCrypto::tagSize),
                                  {});
    current_->sendCounter = counter + 1;
    return message;
}

void WireGuard::releaseCiphers() noexcept {
    for (std::optional<Session>* session : {&previous_, &current_, &next_}) {
        if (!*session) continue;
        (*session)->sealer.reset();
        (*session)->opener.reset();
    }
}

WireGuard::ReceiveResult WireGuard::consumeTransport(Bytes message, double now) {
    if (message.size() < kMinimumTransportSize || message.size() > kMaximumTransportSize) {
        throw Error(WGCode::invalidPacket);
    }
    const std::uint32_t index = base::loadU32LE(message.data() + 4);
    const std::uint64_t counter = base::loadU64LE(message.data() + 8);

    std::optional<Session>* slot = nullptr;
    for (std::optional<Session>* candidate : {&next_, &current_, &previous_}) {
        if (*candidate && (*candidate)->localIndex == index) {
            slot = candidate;
            break;
        }
    }
    if (slot == nullptr) throw Error(WGCode::unexpectedMessage);
    Session& session = **slot;
    if (now - session.created >= kSessionLifetime) throw Error(WGCode::expired);

    // The counter is recorded only once the message has been opened.
    if (!session.replay.accepts(counter)) throw Error(WGCode::replay);
    const auto nonce = noise::transportNonce(counter);
    // The ciphertext is opened where it lies in the message, once the
    // header has moved out of its way (a failure leaves zeros, and the
    // exception); what is left, cut to the text, is the plaintext.
    Bytes plaintext = std::move(message);
    plaintext.erase(plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(kTransportHeaderSize));
    const std::size_t textSize = plaintext.size() - FernhopCrypto::tagSize;
    if (!session.opener) {
        session.opener =
            std::make_unique<FernhopCrypto::ChaChaPolyKey>(session.receiveKey, FernhopCrypto::ChaChaPolyKey::Use::open);
    }
    session.opener->openInPlace(
        nonce, std::span<std::uint8_t>(plaintext.data(), textSize),
        std::span<const std::uint8_t, FernhopCrypto::tagSize>(plaintext.data() + textSize, FernhopCrypto::tagSize),
        {});
    plaintext.resize(textSize);

    session.replay.accept(counter);
    const bool promoted = slot == &next_;
    if (promoted) {
        previous_ = std::move(current_);
        current_ = std::move(next_);
        next_.reset();
    }

    ReceiveResult result;
    result.handshakeCompleted = promoted;
    if (!plaintext.empty()) {
        const auto length = statedLength(plaintext);
        if (!length) throw Error(WGCode::invalidPacket);
        plaintext.resize(*length);
        result.plaintext = std::move(plaintext);
    }
    return result;
}

}  // namespace velthor::fernhop
