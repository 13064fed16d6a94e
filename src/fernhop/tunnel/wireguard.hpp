#pragma once
// WireGuard for one peer: the Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake
// with MAC1/MAC2 and cookie replies, initiation replay protection and rate
// limit, and the sessions with their type 4 transport messages, keepalives,
// replay windows and the previous/current/next slot rotation.
//
// A WireGuard value does no input or output, reads no clock and runs no
// timers: its owner hands it each received message with the current time,
// sends what it returns and decides when to start a handshake and when to
// encrypt. Times are wall-clock seconds since 1970 (with a fraction).
//
// Every operation checks and computes first and changes the record only after
// all checks and cryptographic steps succeeded, with three documented
// exceptions: the cookie test under load draws a new cookie secret before it
// tests MAC2; a consumed response installs its session before it encrypts the
// confirming keepalive; a transport message whose inner packet is malformed is
// refused after its counter was recorded (and a `next` session promoted).
//
// Errors: WireGuard::Error, or the crypto operations' own failures
// (FernhopCrypto::Error, crypto::CryptoError for a tag that does not verify),
// passed through unchanged. Key material lives in wiping buffers.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/secret_bytes.hpp"
#include "base/typed_error.hpp"
#include "fernhop/keys/fernhop_crypto.hpp"

namespace velthor::fernhop {

using base::Bytes;
using base::ByteView;
using base::SecretBytes;

// Declared in wire order; no payload.
enum class WireGuardErrorCode {
    invalidKey,
    invalidPacket,
    invalidMAC,
    unexpectedMessage,
    wrongPeer,
    replay,
    handshakeRateLimited,
    notEstablished,
    expired,
    invalidTime,
};

const char* errorText(WireGuardErrorCode code) noexcept;

using Tai64N = std::array<std::uint8_t, 12>;

// The TAI64N label of a time: seconds + 2^62 + 10 (big-endian, 8 bytes) and
// nanoseconds (big-endian, 4 bytes). WireGuard::Error invalidTime when the
// time is not finite, before 1970 or 2^63 s or more.
Tai64N tai64nTimestamp(double secondsSince1970);

struct WireGuardTestAccess;

class WireGuard {
public:
    using Error = base::TypedError<WireGuardErrorCode>;

    static constexpr std::size_t kInitiationSize = 148;
    static constexpr std::size_t kResponseSize = 92;
    static constexpr std::size_t kCookieReplySize = 64;
    static constexpr std::size_t kTransportHeaderSize = 16;
    static constexpr std::size_t kKeepaliveSize = 32;
    static constexpr std::size_t kMaximumPayload = 65535;
    static constexpr std::size_t kMinimumTransportSize = 32;
    static constexpr std::size_t kMaximumTransportSize = 65568;
    static constexpr std::uint64_t kCounterLimit = 0xFFFFFFFFFFFFDFFEULL;  // 2^64 - 8194
    static constexpr double kSessionLifetime = 180;
    static constexpr double kResponseAcceptance = 180;
    static constexpr double kInitiationInterval = 0.02;
    static constexpr double kCookieUse = 115;
    static constexpr double kCookieReplyAcceptance = 120;
    static constexpr double kCookieSecretLife = 120;

    // Counters already received by one session: the 8,192 counters up to the
    // highest accepted one, in a ring of 129 words of 64 bits.
    struct ReplayWindow {
        static constexpr std::size_t kWords = 129;
        static constexpr std::uint64_t kSize = 8192;

        // The ring's words, all zero until the first one is written: only
        // then are they allocated, so an empty session slot and a session
        // that never received hold none of them. Copies are deep.
        class Ring {
        public:
            using Words = std::array<std::uint64_t, kWords>;
            Ring() = default;
            Ring(const Ring& other) : words_(other.words_ ? std::make_unique<Words>(*other.words_) : nullptr) {}
            Ring& operator=(const Ring& other) {
                if (this != &other) words_ = other.words_ ? std::make_unique<Words>(*other.words_) : nullptr;
                return *this;
            }
            Ring(Ring&&) noexcept = default;
            Ring& operator=(Ring&&) noexcept = default;
            ~Ring() = default;

            std::uint64_t operator[](std::size_t index) const noexcept { return words()[index]; }
            std::uint64_t& operator[](std::size_t index) { return allocated()[index]; }
            void fill(std::uint64_t value) { allocated().fill(value); }
            bool isAllocated() const noexcept { return words_ != nullptr; }
            Words::const_iterator begin() const noexcept { return words().begin(); }
            Words::const_iterator end() const noexcept { return words().end(); }
            friend bool operator==(const Ring& a, const Ring& b) noexcept { return a.words() == b.words(); }

        private:
            const Words& words() const noexcept {
                static const Words zero{};
                return words_ ? *words_ : zero;
            }
            Words& allocated() {
                if (!words_) words_ = std::make_unique<Words>();
                return *words_;
            }
            std::unique_ptr<Words> words_;
        };

        std::optional<std::uint64_t> highest;
        Ring bits;

        // True when c is new and inside the window, recording it.
        bool accept(std::uint64_t counter) noexcept;
        // What accept() would answer, without recording anything.
        bool accepts(std::uint64_t counter) const noexcept;
    };

    struct Session {
        SecretBytes sendKey;
        SecretBytes receiveKey;
        std::uint32_t localIndex = 0;
        std::uint32_t remoteIndex = 0;
        double created = 0;
        bool initiator = false;
        std::uint64_t sendCounter = 0;
        ReplayWindow replay;
        // Made from the keys above on first use; wiped with the session.
        std::unique_ptr<FernhopCrypto::ChaChaPolyKey> sealer{};
        std::unique_ptr<FernhopCrypto::ChaChaPolyKey> opener{};
    };

    // This node's initiation that awaits its response.
    struct Initiation {
        SecretBytes chain;
        Bytes hash;
        SecretBytes ephemeral;
        std::uint32_t localIndex = 0;
        double created = 0;
    };

    // The last handshake message this node sent, as sent.
    struct Outbound {
        Bytes packet;
        std::uint32_t localIndex = 0;
        double created = 0;
    };

    struct ReceiveResult {
        // A message to send back at once (response, keepalive, rebuilt
        // handshake message or cookie reply).
        std::optional<Bytes> response;
        // One inner IP packet, cut to the length its header states.
        std::optional<Bytes> plaintext;
        // This message made a new session usable in both directions.
        bool handshakeCompleted = false;
    };

    // Each key exactly 32 bytes, else invalidKey; the key operations' failures
    // (an all-zero shared secret among them) pass through.
    WireGuard(ByteView privateKey, ByteView peerPublicKey, ByteView presharedKey);
    // The same state for a node that keeps its own public key: publicKey must
    // be the X25519 public key of privateKey, which is then not derived again
    // (one base-point multiplication fewer per peer). Checks and failures as
    // above, publicKey's length among them.
    WireGuard(ByteView privateKey, ByteView publicKey, ByteView peerPublicKey, ByteView presharedKey);
    WireGuard(WireGuard&&) noexcept = default;
    WireGuard& operator=(WireGuard&&) noexcept = default;
    WireGuard(const WireGuard&) = delete;
    WireGuard& operator=(const WireGuard&) = delete;
    ~WireGuard();

    // HASH(construction) and HASH(C0 || identifier), computed once per process.
    static const Bytes& initialChainingKey();
    static const Bytes& initialHash();

    // The first four bytes little-endian; none below four bytes.
    static std::optional<std::uint32_t> messageType(ByteView message) noexcept;

    // A new 148-byte initiation; records it as pending and as the last
    // outbound message.
    Bytes createInitiation(double now);
    // One received WireGuard message. `source` stands for the sender's
    // transport address (cookies only); `underLoad` asks for proof of address
    // (MAC2) before handshake work.
    ReceiveResult receive(ByteView message, double now, std::optional<ByteView> source = std::nullopt,
                          bool underLoad = false);
    // The same for a message handed over: a transport message is opened
    // where it lies and becomes the plaintext, without a copy.
    ReceiveResult receive(Bytes&& message, double now, std::optional<ByteView> source = std::nullopt,
                          bool underLoad = false);
    // Whether encrypt would seal a payload of at most the largest size at
    // `now`: a current session that has neither expired nor used up its
    // counters. The data path asks this before it encrypts, so that a session
    // still to be made (or made again) is an answer, not an exception.
    bool canSend(double now) const noexcept;
    // A type 4 message with the current session; advances its send counter.
    Bytes encrypt(ByteView payload, double now);
    // The same for a payload handed over: sealed where it lies when its
    // buffer has room for the header, padding and tag, else copied as above.
    Bytes encrypt(Bytes&& payload, double now);

    // Drops the cipher contexts of every session; each is made again from its
    // session's key on next use. For a peer gone quiet: a context holds about
    // 1 KB, the key it is made from 32 bytes.
    void releaseCiphers() noexcept;

    ByteView publicKey() const noexcept { return publicKey_; }
    ByteView peerPublicKey() const noexcept { return peerPublicKey_; }
    const std::optional<Initiation>& pending() const noexcept { return pending_; }
    const std::optional<Session>& previous() const noexcept { return previous_; }
    const std::optional<Session>& current() const noexcept { return current_; }
    const std::optional<Session>& next() const noexcept { return next_; }
    const std::optional<Tai64N>& lastTimestamp() const noexcept { return lastTimestamp_; }
    const std::optional<Tai64N>& lastSentTimestamp() const noexcept { return lastSentTimestamp_; }
    const std::optional<double>& lastInitiationReceived() const noexcept { return lastInitiationReceived_; }
    const std::optional<Outbound>& lastOutbound() const noexcept { return lastOutbound_; }
    const std::optional<Bytes>& cookie() const noexcept { return cookie_; }
    const std::optional<double>& cookieSecretAt() const noexcept { return cookieSecretAt_; }

private:
    friend struct WireGuardTestAccess;

    // The keys and the values computed from them; the lengths are checked.
    void setKeys(ByteView privateKey, Bytes publicKey, ByteView peerPublicKey, ByteView presharedKey);
    ReceiveResult consumeInitiation(ByteView message, double now);
    ReceiveResult consumeResponse(ByteView message, double now);
    ReceiveResult consumeCookieReply(ByteView message, double now);
    ReceiveResult consumeTransport(Bytes message, double now);
    // Throws what encrypt refuses: no current session, an expired one, a
    // payload over the largest.
    void checkSendable(std::size_t payloadSize, double now) const;
    // Writes the header into the laid-out message (header, `padded` bytes of
    // text, the tag's place), seals it and advances the send counter.
    Bytes sealTransport(Bytes message, std::size_t padded);
    std::optional<Bytes> cookieReply(ByteView message, ByteView source, double now);
    Bytes appendMACs(ByteView body, double now) const;
    std::uint32_t newLocalIndex() const;

    SecretBytes privateKey_;
    Bytes publicKey_;
    Bytes peerPublicKey_;
    SecretBytes presharedKey_;
    SecretBytes staticShared_;
    // Derived from the public keys once: MAC1 keys and cookie keys of both
    // directions.
    Bytes mac1KeyOwn_;
    Bytes mac1KeyPeer_;
    Bytes cookieKeyOwn_;
    Bytes cookieKeyPeer_;

    std::optional<Initiation> pending_;
    std::optional<Session> previous_;
    std::optional<Session> current_;
    std::optional<Session> next_;
    std::optional<Tai64N> lastTimestamp_;
    std::optional<Tai64N> lastSentTimestamp_;
    std::optional<double> lastInitiationReceived_;
    std::optional<Outbound> lastOutbound_;
    std::optional<Bytes> cookie_;
    std::optional<double> cookieReceivedAt_;
    std::optional<SecretBytes> cookieSecret_;
    std::optional<double> cookieSecretAt_;
};

}  // namespace velthor::fernhop
