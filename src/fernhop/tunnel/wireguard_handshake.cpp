// The WireGuard handshake: construction, the constants, TAI64N, MAC1/MAC2,
// initiation and response, cookie replies and the dispatch of received
// messages. Transport data is in wireguard_session.cpp.

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "base/byte_cursor.hpp"
#include "fernhop/tunnel/wireguard.hpp"
#include "fernhop/tunnel/wireguard_noise.hpp"

namespace velthor::fernhop {

namespace {

using WGCode = WireGuardErrorCode;
using noise::hash;
using noise::kdf;
using noise::mac;

// Both strings feed the starting chaining key and hash, so both peers must use them byte for byte:
// one changed character gives other keys, and no handshake message would open. The length checks
// below catch a mistyped edit.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// Hashed in front of a public key, these labels give separate MAC1 and cookie keys for the same
// peer.
constexpr std::string_view kMac1Label = "mac1----";
constexpr std::string_view kCookieLabel = "cookie--";
constexpr std::size_t kMacSize = 16;
constexpr std::size_t kWireGuardKeySize = 32;

static_assert(kConstruction.size() == 37);
static_assert(kIdentifier.size() == 34);

void appendU32LE(Bytes& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    base::storeU32LE(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

void append(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The MAC1 field of a whole handshake message: bytes [n - 32, n - 16).
ByteView mac1Of(ByteView message) {
    // A 148-byte initiation gives bytes 116 to 131. The message must hold at least 32 bytes, or
    // the unsigned subtraction wraps; callers pass messages whose size is already checked or that
    // appendMACs built.
    return message.subspan(message.size() - 2 * kMacSize, kMacSize);
}

// Adds one to the label as a big-endian number, carrying leftwards while a byte wraps to zero: an
// ending of 01 FF becomes 02 00. The result therefore sorts directly after the input in the
// byte-wise array comparison used for replay checks.
Tai64N incremented(Tai64N value) noexcept {
    for (std::size_t i = value.size(); i-- > 0;) {
        if (++value[i] != 0) break;
    }
    return value;
}

// invalidKey unless every key has 32 bytes.
void requireKeySizes(std::initializer_list<ByteView> keys) {
    for (const ByteView key : keys) {
        if (key.size() != kWireGuardKeySize) throw WireGuard::Error(WGCode::invalidKey);
    }
}

}  // namespace

// The switch has no default, so compilers can warn when a new enumerator lacks its text; the last
// return serves values outside the enumeration.
const char* errorText(WireGuardErrorCode code) noexcept {
    switch (code) {
        case WGCode::invalidKey: return "invalidKey";
        case WGCode::invalidPacket: return "invalidPacket";
        case WGCode::invalidMAC: return "invalidMAC";
        case WGCode::unexpectedMessage: return "unexpectedMessage";
        case WGCode::wrongPeer: return "wrongPeer";
        case WGCode::replay: return "replay";
        case WGCode::handshakeRateLimited: return "handshakeRateLimited";
        case WGCode::notEstablished: return "notEstablished";
        case WGCode::expired: return "expired";
        case WGCode::invalidTime: return "invalidTime";
    }
    return "unknown";
}

Tai64N tai64nTimestamp(double s) {
    // Testing the range first keeps the cast below defined, and the sum with 2^62 + 10 stays under
    // 2^64.
    if (!std::isfinite(s) || s >= 9223372036854775808.0 /* 2^63 */ || std::floor(s) < 0) {
        throw WireGuard::Error(WGCode::invalidTime);
    }
    const double whole = std::floor(s);
    // For s = 1.5 the seconds become 2^62 + 11, stored as 40 00 00 00 00 00 00 0B, and the
    // nanoseconds 500,000,000, stored as 1D CD 65 00.
    const std::uint64_t seconds = static_cast<std::uint64_t>(whole) + (std::uint64_t{1} << 62) + 10;
    const auto nanoseconds = static_cast<std::uint32_t>((s - whole) * 1e9);
    Tai64N out{};
    base::storeU32BE(out.data(), static_cast<std::uint32_t>(seconds >> 32));
    base::storeU32BE(out.data() + 4, static_cast<std::uint32_t>(seconds));
    base::storeU32BE(out.data() + 8, nanoseconds);
    return out;
}

WireGuard::WireGuard(ByteView privateKey, ByteView peerPublicKey, ByteView presharedKey) {
    // Lengths are checked before the private key is used to derive anything.
    requireKeySizes({privateKey, peerPublicKey, presharedKey});
    setKeys(privateKey, FernhopCrypto::x25519PublicKey(privateKey), peerPublicKey, presharedKey);
}

WireGuard::WireGuard(ByteView privateKey, ByteView publicKey, ByteView peerPublicKey, ByteView presharedKey) {
    requireKeySizes({privateKey, publicKey, peerPublicKey, presharedKey});
    setKeys(privateKey, Bytes(publicKey.begin(), publicKey.end()), peerPublicKey, presharedKey);
}

// The members are filled before the derivations that read them. The "own" keys check MAC1 on
// received messages and seal cookie replies; the "peer" keys make MAC1 on sent messages and open
// cookie replies. The static shared secret is kept because both sending and consuming an
// initiation mix it in.
void WireGuard::setKeys(ByteView privateKey, Bytes publicKey, ByteView peerPublicKey, ByteView presharedKey) {
    privateKey_ = SecretBytes(privateKey);
    peerPublicKey_.assign(peerPublicKey.begin(), peerPublicKey.end());
    presharedKey_ = SecretBytes(presharedKey);
    publicKey_ = std::move(publicKey);
    staticShared_ = FernhopCrypto::x25519(privateKey_, peerPublicKey_);
    mac1KeyOwn_ = hash(base::asBytes(kMac1Label), publicKey_);
    mac1KeyPeer_ = hash(base::asBytes(kMac1Label), peerPublicKey_);
    cookieKeyOwn_ = hash(base::asBytes(kCookieLabel), publicKey_);
    cookieKeyPeer_ = hash(base::asBytes(kCookieLabel), peerPublicKey_);
}

WireGuard::~WireGuard() {
    // The cookie is held in plain Bytes, unlike the keys in SecretBytes, so it is wiped by hand
    // here.
    if (cookie_) base::secureWipe(*cookie_);
}

const Bytes& WireGuard::initialChainingKey() {
    static const Bytes chain = hash(base::asBytes(kConstruction));
    return chain;
}

const Bytes& WireGuard::initialHash() {
    static const Bytes initial = hash(initialChainingKey(), base::asBytes(kIdentifier));
    return initial;
}

std::optional<std::uint32_t> WireGuard::messageType(ByteView message) noexcept {
    if (message.size() < 4) return std::nullopt;
    return base::loadU32LE(message.data());
}

// The index is how the peer's replies name a handshake or session, so it must differ from all four
// slots. It is drawn while the slots still hold their old contents, so a new index also differs
// from the one it is about to replace. Zero is skipped.
std::uint32_t WireGuard::newLocalIndex() const {
    const auto taken = [this](std::uint32_t index) {
        return (current_ && current_->localIndex == index) || (previous_ && previous_->localIndex == index) ||
               (next_ && next_->localIndex == index) || (pending_ && pending_->localIndex == index);
    };
    for (;;) {
        const SecretBytes random = FernhopCrypto::randomBytes(4);
        const std::uint32_t index = base::loadU32LE(random.data());
        if (index != 0 && !taken(index)) return index;
    }
}

Bytes WireGuard::appendMACs(ByteView body, double now) const {
    Bytes message(body.begin(), body.end());
    const Bytes mac1 = mac(mac1KeyPeer_, body);
    append(message, mac1);
    // MAC2 covers the body and MAC1, so MAC1 must be appended first. A cookie received at 1000 is
    // used up to, but not at, 1115; after that, or without a cookie, the field is 16 zero bytes.
    if (cookie_ && cookieReceivedAt_ && now - *cookieReceivedAt_ < kCookieUse) {
        append(message, mac(*cookie_, message));
    } else {
        message.resize(message.size() + kMacSize, 0);
    }
    return message;
}

// Runs the initiator's half of the key schedule; consumeInitiation repeats the same hash and kdf
// steps in the same order, so a change here needs its mirror there. Members are written only at
// the end, so a throwing step leaves the earlier handshake state as it was.
Bytes WireGuard::createInitiation(double now) {
    SecretBytes ephemeral = FernhopCrypto::randomBytes(kWireGuardKeySize);
    const Bytes ephemeralPublic = FernhopCrypto::x25519PublicKey(ephemeral);
    const std::uint32_t index = newLocalIndex();

    Bytes h = hash(initialHash(), peerPublicKey_);
    SecretBytes chain = std::move(kdf(initialChainingKey(), ephemeralPublic, 1)[0]);
    h = hash(h, ephemeralPublic);

    // With two outputs, the first replaces the chain and the second is the key for the next sealed
    // field. The peer reaches the same secret from its private key and our ephemeral public key.
    auto step = kdf(chain, FernhopCrypto::x25519(ephemeral, peerPublicKey_), 2);
    chain = std::move(step[0]);
    // Each field is sealed against the hash as it stood before that field, and its ciphertext is
    // mixed in afterwards. The receiver must keep this order or the tags fail.
    const Bytes encryptedStatic = noise::seal(step[1], publicKey_, h);
    h = hash(h, encryptedStatic);

    step = kdf(chain, staticShared_, 2);
    chain = std::move(step[0]);
    Tai64N timestamp = tai64nTimestamp(now);
    // The peer refuses a timestamp that is not greater than the last one it accepted. Around 1.7e9
    // seconds a double moves in steps of about 238 ns, so close calls can yield equal labels, and
    // a clock set back yields a smaller one; both cases take the last sent label plus one.
    if (lastSentTimestamp_ && !(*lastSentTimestamp_ < timestamp)) timestamp = incremented(*lastSentTimestamp_);
    const Bytes encryptedTimestamp = noise::seal(step[1], timestamp, h);
    h = hash(h, encryptedTimestamp);

    // 4 + 4 + 32 + 48 + 28 = 116 bytes, and the two MACs bring it to 148.
    Bytes body;
    body.reserve(kInitiationSize);
    appendU32LE(body, 1);
    appendU32LE(body, index);
    append(body, ephemeralPublic);
    append(body, encryptedStatic);
    append(body, encryptedTimestamp);
    Bytes message = appendMACs(body, now);

    lastSentTimestamp_ = timestamp;
    // Replaces an earlier pending initiation, so a late response to that one no longer matches and
    // is refused. The chain, hash and ephemeral key are what consumeResponse continues from.
    pending_ = Initiation{std::move(chain), std::move(h), std::move(ephemeral), index, now};
    lastOutbound_ = Outbound{message, index, now};
    return message;
}

WireGuard::ReceiveResult WireGuard::receive(ByteView message, double now, std::optional<ByteView> source,
                                            bool underLoad) {
    const auto type = messageType(message);
    // The type is read as a whole 32-bit word, so nonzero reserved bytes are refused too: 01 00 01
    // 00 reads as 65537.
    if (!type || *type < 1 || *type > 4) throw Error(WGCode::invalidPacket);
    // Types 3 and 4 carry no MAC1 and leave before that test; their consumers do their own
    // checking.
    if (*type == 3) return consumeCookieReply(message, now);
    if (*type == 4) return consumeTransport(Bytes(message.begin(), message.end()), now);
    if (message.size() != (*type == 1 ? kInitiationSize : kResponseSize)) throw Error(WGCode::invalidPacket);

    // MAC1 covers all but the last 32 bytes, the first 60 of a response. It costs one keyed hash
    // and is tested before the far dearer X25519 steps.
    const Bytes expected = mac(mac1KeyOwn_, message.first(message.size() - 2 * kMacSize));
    if (!FernhopCrypto::constantTimeEqual(expected, mac1Of(message))) throw Error(WGCode::invalidMAC);

    if (underLoad) {
        // A cookie is computed from the source, so without one there is nothing to prove or to
        // issue.
        if (!source) throw Error(WGCode::invalidPacket);
        // A reply means MAC2 did not verify, and the handshake message is dropped unprocessed;
        // none means the address is proved and the handshake goes on.
        if (auto reply = cookieReply(message, *source, now)) {
            return ReceiveResult{std::move(reply), std::nullopt, false};
        }
    }
    return *type == 1 ? consumeInitiation(message, now) : consumeResponse(message, now);
}

WireGuard::ReceiveResult WireGuard::receive(Bytes&& message, double now, std::optional<ByteView> source,
                                            bool underLoad) {
    // A message under four bytes has no type, compares unequal to 4 and is refused by the other
    // overload.
    if (messageType(message) != 4u) return receive(ByteView(message), now, source, underLoad);
    return consumeTransport(std::move(message), now);
}

WireGuard::ReceiveResult WireGuard::consumeInitiation(ByteView message, double now) {
    const std::uint32_t sender = base::loadU32LE(message.data() + 4);
    const ByteView ephemeralPublic = message.subspan(8, 32);
    const ByteView encryptedStatic = message.subspan(40, 48);
    const ByteView encryptedTimestamp = message.subspan(88, 28);

    Bytes h = hash(initialHash(), publicKey_);
    h = hash(h, ephemeralPublic);
    SecretBytes chain = std::move(kdf(initialChainingKey(), ephemeralPublic, 1)[0]);

    auto step = kdf(chain, FernhopCrypto::x25519(privateKey_, ephemeralPublic), 2);
    chain = std::move(step[0]);
    const SecretBytes peerStatic = noise::open(step[1], encryptedStatic, h);
    // Opening the field only shows that the sender knew the key it sealed with; this comparison
    // ties the initiation to the one configured peer.
    if (!FernhopCrypto::constantTimeEqual(peerStatic, peerPublicKey_)) throw Error(WGCode::wrongPeer);

    h = hash(h, encryptedStatic);
    step = kdf(chain, staticShared_, 2);
    chain = std::move(step[0]);
    const SecretBytes opened = noise::open(step[1], encryptedTimestamp, h);
    h = hash(h, encryptedTimestamp);
    Tai64N timestamp{};
    if (opened.size() != timestamp.size()) throw Error(WGCode::invalidPacket);
    std::copy(opened.begin(), opened.end(), timestamp.begin());

    // These two tests wait until the timestamp has been opened, so a message that fails
    // authentication can neither advance the replay mark nor start the rate limit.
    if (lastTimestamp_ && !(*lastTimestamp_ < timestamp)) throw Error(WGCode::replay);
    if (lastInitiationReceived_ && now - *lastInitiationReceived_ < kInitiationInterval) {
        throw Error(WGCode::handshakeRateLimited);
    }

    const std::uint32_t index = newLocalIndex();
    const SecretBytes responderEphemeral = FernhopCrypto::randomBytes(kWireGuardKeySize);
    const Bytes responderPublic = FernhopCrypto::x25519PublicKey(responderEphemeral);
    h = hash(h, responderPublic);
    chain = std::move(kdf(chain, responderPublic, 1)[0]);
    // Two exchanges with the responder's ephemeral key: first with the initiator's ephemeral key,
    // then with its static key. consumeResponse must mix them in this order.
    chain = std::move(kdf(chain, FernhopCrypto::x25519(responderEphemeral, ephemeralPublic), 1)[0]);
    chain = std::move(kdf(chain, FernhopCrypto::x25519(responderEphemeral, peerPublicKey_), 1)[0]);

    // The preshared key yields three outputs: the next chain, a value mixed into the hash, and the
    // key that seals the empty text. That seal is just a 16-byte tag, showing the responder
    // derived the same keys.
    step = kdf(chain, presharedKey_, 3);
    chain = std::move(step[0]);
    h = hash(h, step[1]);
    const Bytes empty = noise::seal(step[2], {}, h);
    auto keys = kdf(chain, {}, 2);

    Bytes body;
    body.reserve(kResponseSize);
    appendU32LE(body, 2);
    appendU32LE(body, index);
    appendU32LE(body, sender);
    append(body, responderPublic);
    append(body, empty);
    Bytes response = appendMACs(body, now);

    // The initiator sends with keys[0] and receives with keys[1], so the responder stores them
    // swapped. The session waits in next_ because nothing yet shows that the initiator received
    // the response; encrypt keeps using current_ meanwhile.
    next_ = Session{std::move(keys[1]), std::move(keys[0]), index, sender, now, false, 0, {}, {}, {}};
    lastTimestamp_ = timestamp;
    lastInitiationReceived_ = now;
    lastOutbound_ = Outbound{response, index, now};
    return ReceiveResult{std::move(response), std::nullopt, false};
}

WireGuard::ReceiveResult WireGuard::consumeResponse(ByteView message, double now) {
    if (!pending_ || base::loadU32LE(message.data() + 8) != pending_->localIndex) {
        throw Error(WGCode::unexpectedMessage);
    }
    // An initiation created at 1000 still accepts a response just before 1180, but not at 1180.
    if (now - pending_->created >= kResponseAcceptance) throw Error(WGCode::expired);

    const ByteView responderPublic = message.subspan(12, 32);
    Bytes h = hash(pending_->hash, responderPublic);
    SecretBytes chain = std::move(kdf(pending_->chain, responderPublic, 1)[0]);
    chain = std::move(kdf(chain, FernhopCrypto::x25519(pending_->ephemeral, responderPublic), 1)[0]);
    chain = std::move(kdf(chain, FernhopCrypto::x25519(privateKey_, responderPublic), 1)[0]);

    auto step = kdf(chain, presharedKey_, 3);
    chain = std::move(step[0]);
    h = hash(h, step[1]);
    // The opened text is empty and ignored; the call matters because it throws when the tag does
    // not verify. Nothing has changed by then, so a forged response leaves the pending initiation
    // able to accept the real one.
    noise::open(step[2], message.subspan(44, 16), h);
    auto keys = kdf(chain, {}, 2);

    const std::uint32_t sender = base::loadU32LE(message.data() + 4);
    // The old session moves to previous_ before current_ is overwritten, and pending_ is reset
    // only after its index is copied. The keepalive comes last because encrypt works on current_.
    previous_ = std::move(current_);
    current_ = Session{std::move(keys[0]), std::move(keys[1]), pending_->localIndex, sender, now, true, 0, {}, {}, {}};
    pending_.reset();
    Bytes keepalive = encrypt(ByteView{}, now);
    return ReceiveResult{std::move(keepalive), std::nullopt, true};
}

std::optional<Bytes> WireGuard::cookieReply(ByteView message, ByteView source, double now) {
    // A cookie stops verifying when its secret is redrawn, however new it is: with a secret drawn
    // at 0 and a cookie issued at 100, MAC2 fails at 121 and the sender gets a fresh reply.
    if (!cookieSecret_ || !cookieSecretAt_ || now - *cookieSecretAt_ >= kCookieSecretLife) {
        cookieSecret_ = FernhopCrypto::randomBytes(kWireGuardKeySize);
        cookieSecretAt_ = now;
    }
    // The cookie is a MAC of the source under the secret, so it can be recomputed for each message
    // and no per-sender state is kept.
    Bytes tau = mac(*cookieSecret_, source);
    const Bytes expected = mac(tau, message.first(message.size() - kMacSize));
    if (FernhopCrypto::constantTimeEqual(expected, message.last(kMacSize))) {
        base::secureWipe(tau);
        return std::nullopt;
    }
    const SecretBytes nonce = FernhopCrypto::randomBytes(24);
    // Sealing against the MAC1 of the answered message lets its sender check that the reply
    // belongs to what it sent. The sender's index is echoed from bytes 4 to 7, where both
    // handshake types carry it.
    const Bytes encrypted = FernhopCrypto::xChaChaPolySeal(cookieKeyOwn_, nonce, tau, mac1Of(message));
    base::secureWipe(tau);
    Bytes reply;
    reply.reserve(kCookieReplySize);
    appendU32LE(reply, 3);
    append(reply, message.subspan(4, 4));
    append(reply, nonce);
    append(reply, encrypted);
    return reply;
}

WireGuard::ReceiveResult WireGuard::consumeCookieReply(ByteView message, double now) {
    if (message.size() != kCookieReplySize) throw Error(WGCode::invalidPacket);
    // Just the most recent handshake message can be answered; a reply to an earlier one names
    // another index.
    if (!lastOutbound_ || base::loadU32LE(message.data() + 4) != lastOutbound_->localIndex ||
        now - lastOutbound_->created >= kCookieReplyAcceptance) {
        throw Error(WGCode::unexpectedMessage);
    }
    const SecretBytes opened = FernhopCrypto::xChaChaPolyOpen(cookieKeyPeer_, message.subspan(8, 24),
                                                              message.subspan(32, 32), mac1Of(lastOutbound_->packet));
    if (opened.size() != kMacSize) throw Error(WGCode::invalidPacket);

    if (cookie_) base::secureWipe(*cookie_);
    // The cookie and its time are stored before appendMACs runs, which then fills MAC2 from them.
    // The body is unchanged, so MAC1 and the pending handshake still match, and the creation time
    // stays that of the first sending.
    cookie_ = Bytes(opened.begin(), opened.end());
    cookieReceivedAt_ = now;
    const ByteView body = ByteView(lastOutbound_->packet).first(lastOutbound_->packet.size() - 2 * kMacSize);
    Bytes rebuilt = appendMACs(body, now);
    lastOutbound_->packet = rebuilt;
    return ReceiveResult{std::move(rebuilt), std::nullopt, false};
}

}  // namespace velthor::fernhop
