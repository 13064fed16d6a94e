// WireGuard transport data: encryption with the current session, the
// receiving half for type 4 messages, keepalives, the replay window and the
// promotion of a confirmed `next` session.

#include <algorithm>
#include <span>

#include "base/byte_cursor.hpp"
#include "peer-transport/tunnel/wireguard.hpp"
#include "peer-transport/tunnel/wireguard_noise.hpp"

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

Bytes WireGuard::encrypt(ByteView payload, double now) {
    if (!current_) throw Error(WGCode::notEstablished);
    if (now - current_->created >= kSessionLifetime || current_->sendCounter > kCounterLimit) {
        throw Error(WGCode::expired);
    }
    if (payload.size() > kMaximumPayload) throw Error(WGCode::invalidPacket);

    const std::uint64_t counter = current_->sendCounter;
    // Header, the payload padded with zeros to a multiple of 16, the tag: the
    // payload is copied once and sealed where it lies.
    // Only the padding and the tag's place are zeroed, not the whole message.
    const std::size_t padded = (payload.size() + 15) / 16 * 16;
    Bytes message;
    message.reserve(kTransportHeaderSize + padded + FernhopCrypto::tagSize);
    message.resize(kTransportHeaderSize);
    base::storeU32LE(message.data(), 4);
    base::storeU32LE(message.data() + 4, current_->remoteIndex);
    base::storeU32LE(message.data() + 8, static_cast<std::uint32_t>(counter));
    base::storeU32LE(message.data() + 12, static_cast<std::uint32_t>(counter >> 32));
    message.insert(message.end(), payload.begin(), payload.end());
    message.resize(kTransportHeaderSize + padded + FernhopCrypto::tagSize);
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

WireGuard::ReceiveResult WireGuard::consumeTransport(ByteView message, double now) {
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
    // The ciphertext is copied once and opened where it lies (a failure
    // leaves zeros, and the exception).
    const ByteView sealed = message.subspan(kTransportHeaderSize);
    const std::size_t textSize = sealed.size() - FernhopCrypto::tagSize;
    Bytes plaintext(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(textSize));
    if (!session.opener) {
        session.opener =
            std::make_unique<FernhopCrypto::ChaChaPolyKey>(session.receiveKey, FernhopCrypto::ChaChaPolyKey::Use::open);
    }
    session.opener->openInPlace(
        nonce, plaintext,
        std::span<const std::uint8_t, FernhopCrypto::tagSize>(sealed.data() + textSize, FernhopCrypto::tagSize), {});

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
