// WireGuard between two peers: the handshake both ways, the slot rotations,
// transport sizes and limits, the replay window, initiation replay and rate
// limit, MAC1/MAC2 and cookie replies under load. The independent checks
// (a Python Noise oracle, tshark's dissector, the constants) are in
// tests/interop/tunnel.

#include "fernhop/tunnel/wireguard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/byte_cursor.hpp"
#include "crypto/curve25519.hpp"
#include "crypto/error.hpp"
#include "fernhop/keys/node_keys.hpp"
#include "fernhop/test_util.hpp"
#include "fernhop/tunnel/packet.hpp"

namespace velthor::fernhop {

// Opens private state to the tests, so that a counter can be set back or moved to its limit
// without sending that many messages. current() dereferences the optional, so a handshake must
// have completed on that side first.
struct WireGuardTestAccess {
    static WireGuard::Session& current(WireGuard& wg) { return *wg.current_; }
    static std::optional<double>& cookieReceivedAt(WireGuard& wg) { return wg.cookieReceivedAt_; }
};

namespace {

using testing::codeOf;
using testing::hex;
using WGCode = WireGuardErrorCode;
using Result = WireGuard::ReceiveResult;

// Doubles of this size lie about 0.24 microseconds apart, so whole-second offsets are exact but
// fractions such as 0.1 are rounded. Tests that sit right on a limit use whole seconds, or start
// the clock at 0.
constexpr double kStart = 1'700'000'000.0;

Bytes bytesOf(const SecretBytes& secret) {
    return Bytes(secret.begin(), secret.end());
}

// An inner IPv6 packet (UDP) of the given payload size.
Bytes innerPacket(std::size_t payload) {
    // The result is 48 bytes longer than the payload, 40 for the IPv6 header and 8 for UDP:
    // innerPacket(1232) has 1,280 bytes.
    TunnelAddress a{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 1};
    TunnelAddress b{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 2};
    return packet::makeUDPPacket(a, b, 4000, 7000, Bytes(payload, 0x42));
}

// Covers the errors WireGuard itself raises. A failed authentication comes out of the cipher as
// crypto::CryptoError and is checked with EXPECT_THROW instead.
template <typename Body>
WGCode wgError(Body&& body) {
    return codeOf<WireGuard::Error>(std::forward<Body>(body));
}

// Two peers with fresh keys, each given its own private key, the other's public key and the shared
// preshared key. Members are initialized in declaration order, so the keys must stay above a and
// b, whose initializers read them.
struct Pair {
    NodePrivateKey keyA = NodePrivateKey::generate();
    NodePrivateKey keyB = NodePrivateKey::generate();
    PresharedKey psk = PresharedKey::generate();
    WireGuard a{keyA.rawValue(), keyB.publicKey().bytes(), psk.rawValue()};
    WireGuard b{keyB.rawValue(), keyA.publicKey().bytes(), psk.rawValue()};

    // A full handshake initiated by `from` at `now`, confirmed by the keepalive.
    void handshake(WireGuard& from, WireGuard& to, double now) {
        // `from` has its new session as current once it reads the response, while `to` holds its
        // own in next until the keepalive arrives. Without the last receive(), `to` could not send
        // on the new session.
        const Bytes initiation = from.createInitiation(now);
        const Result response = to.receive(initiation, now);
        // A failed ASSERT returns from handshake() alone: the test is marked as failed, but its
        // body goes on after the call.
        ASSERT_TRUE(response.response);
        const Result confirm = from.receive(*response.response, now);
        ASSERT_TRUE(confirm.response);
        ASSERT_TRUE(confirm.handshakeCompleted);
        const Result done = to.receive(*confirm.response, now);
        ASSERT_TRUE(done.handshakeCompleted);
    }
};

TEST(WireGuardHandshake, CompletesInBothDirectionsAndCarriesPackets) {
    Pair pair;
    const Bytes initiation = pair.a.createInitiation(kStart);
    ASSERT_EQ(initiation.size(), WireGuard::kInitiationSize);
    EXPECT_EQ(Bytes(initiation.end() - 16, initiation.end()), Bytes(16, 0)) << "no cookie: MAC2 is zero";
    ASSERT_TRUE(pair.a.pending());

    const Result response = pair.b.receive(initiation, kStart + 0.1);
    ASSERT_TRUE(response.response);
    EXPECT_EQ(response.response->size(), WireGuard::kResponseSize);
    EXPECT_FALSE(response.plaintext);
    EXPECT_FALSE(response.handshakeCompleted);
    ASSERT_TRUE(pair.b.next());
    EXPECT_FALSE(pair.b.current());
    // B already has the keys in next, but encrypt() looks at current_ alone. B therefore cannot
    // send before A's first message has proved that A holds the same keys.
    EXPECT_EQ(wgError([&] { pair.b.encrypt(innerPacket(1), kStart + 0.1); }), WGCode::notEstablished);

    const Result confirm = pair.a.receive(*response.response, kStart + 0.2);
    ASSERT_TRUE(confirm.response);
    EXPECT_EQ(confirm.response->size(), WireGuard::kKeepaliveSize);
    EXPECT_TRUE(confirm.handshakeCompleted);
    EXPECT_FALSE(pair.a.pending());
    ASSERT_TRUE(pair.a.current());
    EXPECT_TRUE(pair.a.current()->initiator);
    EXPECT_EQ(pair.a.current()->sendCounter, 1u) << "the keepalive used counter 0";

    const Result keepalive = pair.b.receive(*confirm.response, kStart + 0.3);
    EXPECT_TRUE(keepalive.handshakeCompleted);
    EXPECT_FALSE(keepalive.response);
    EXPECT_FALSE(keepalive.plaintext);
    ASSERT_TRUE(pair.b.current());
    EXPECT_FALSE(pair.b.next());
    EXPECT_FALSE(pair.b.current()->initiator);
    // A message carries the receiver's index, taken from the sender's remoteIndex and looked up
    // against the receiver's localIndex, so the two must match crosswise.
    EXPECT_EQ(pair.b.current()->localIndex, pair.a.current()->remoteIndex);
    EXPECT_EQ(pair.a.current()->localIndex, pair.b.current()->remoteIndex);
    EXPECT_EQ(bytesOf(pair.a.current()->sendKey), bytesOf(pair.b.current()->receiveKey));

    // The inner packets have 48, 49, 148 and 1,280 bytes. 49 is padded to 64 and 148 to 160, so
    // equality with inner also shows that the receiver cut the padding off again.
    for (const std::size_t size : {0, 1, 100, 1232}) {
        const Bytes inner = innerPacket(size);
        const Bytes toB = pair.a.encrypt(inner, kStart + 1);
        const Result atB = pair.b.receive(toB, kStart + 1);
        ASSERT_TRUE(atB.plaintext);
        EXPECT_EQ(*atB.plaintext, inner);
        EXPECT_FALSE(atB.handshakeCompleted) << "only the first message on next completes";
        const Result atA = pair.a.receive(pair.b.encrypt(inner, kStart + 1), kStart + 1);
        ASSERT_TRUE(atA.plaintext);
        EXPECT_EQ(*atA.plaintext, inner);
    }
}

TEST(WireGuardHandshake, AStateGivenItsOwnPublicKeyDerivesNoneAndHandshakesAsADerivingOne) {
    Pair pair;
    const NodePublicKey ownPublic = pair.keyA.publicKey();
    const NodePublicKey peerPublic = pair.keyB.publicKey();
    // Read after the pair and both public keys exist, so that nothing but the four-argument
    // constructor runs between the two readings.
    const std::size_t before = crypto::x25519PublicKeysDerived();
    WireGuard given(pair.keyA.rawValue(), ownPublic.bytes(), peerPublic.bytes(), pair.psk.rawValue());
    EXPECT_EQ(crypto::x25519PublicKeysDerived(), before);
    EXPECT_EQ(NodePublicKey(given.publicKey()), ownPublic);
    // The given state is first the initiator and then the responder, so the public key it was
    // handed has to work in both roles.
    pair.handshake(given, pair.b, kStart);
    pair.handshake(pair.b, given, kStart + 1);
    const Bytes inner = innerPacket(100);
    EXPECT_EQ(pair.b.receive(given.encrypt(inner, kStart + 2), kStart + 2).plaintext, inner);

    const Bytes key(32, 1);
    const Bytes shortKey(31, 1);
    // Each row spoils one argument in turn, the last with an empty preshared key, so a length
    // check dropped for a single key shows up.
    const std::vector<std::vector<Bytes>> refused = {
        {shortKey, key, key, key}, {key, shortKey, key, key}, {key, key, shortKey, key}, {key, key, key, Bytes{}}};
    for (const auto& keys : refused) {
        EXPECT_EQ(wgError([&] { WireGuard(keys[0], keys[1], keys[2], keys[3]); }), WGCode::invalidKey);
    }
}

TEST(WireGuardHandshake, SlotRotationOnBothSides) {
    Pair pair;
    pair.handshake(pair.a, pair.b, kStart);
    const std::uint32_t firstA = pair.a.current()->localIndex;
    const std::uint32_t firstB = pair.b.current()->localIndex;

    // A initiates again: A rotates at the response, B at the first message on next.
    const Bytes initiation = pair.a.createInitiation(kStart + 10);
    // B cannot know yet whether its response arrived. It keeps sending on the first session, which
    // A still holds, and parks the second in next.
    const Result response = pair.b.receive(initiation, kStart + 10);
    EXPECT_EQ(pair.b.current()->localIndex, firstB) << "responder keeps current until confirmed";
    ASSERT_TRUE(pair.b.next());
    const Result confirm = pair.a.receive(*response.response, kStart + 10);
    ASSERT_TRUE(pair.a.previous());
    EXPECT_EQ(pair.a.previous()->localIndex, firstA);
    EXPECT_NE(pair.a.current()->localIndex, firstA);
    // A message on B's old session still arrives while next is pending.
    EXPECT_NO_THROW(pair.a.encrypt(innerPacket(3), kStart + 10));
    // The keepalive carries the index of B's next session. consumeTransport() finds it there,
    // moves current to previous and then next to current; in the other order the first session
    // would be overwritten.
    const Result promoted = pair.b.receive(*confirm.response, kStart + 10);
    EXPECT_TRUE(promoted.handshakeCompleted);
    ASSERT_TRUE(pair.b.previous());
    EXPECT_EQ(pair.b.previous()->localIndex, firstB);
    EXPECT_FALSE(pair.b.next());

    // B initiates: the roles swap and each side rotates again.
    pair.handshake(pair.b, pair.a, kStart + 20);
    EXPECT_TRUE(pair.b.current()->initiator);
    EXPECT_FALSE(pair.a.current()->initiator);
    // There are three sessions by now and A has room for two confirmed ones: the second is in
    // previous and the third in current, so messages on the first no longer find a slot.
    EXPECT_NE(pair.a.previous()->localIndex, firstA) << "the oldest session was pushed out";
    const Bytes inner = innerPacket(9);
    EXPECT_EQ(*pair.a.receive(pair.b.encrypt(inner, kStart + 21), kStart + 21).plaintext, inner);
}

TEST(WireGuardTransport, PaddingSizes) {
    Pair pair;
    pair.handshake(pair.a, pair.b, kStart);
    // A message is a 16-byte header, the payload rounded up to a multiple of 16, and a 16-byte
    // tag. For 17 bytes that is 16 + 32 + 16 = 64, and for the largest payload, 65,535, it is 16 +
    // 65,536 + 16 = 65,568.
    const struct {
        std::size_t payload;
        std::size_t message;
    } rows[] = {{0, 32}, {1, 48}, {16, 48}, {17, 64}, {1280, 1312}, {65535, 65568}};
    for (const auto& row : rows) {
        // The filler is not a valid inner packet. encrypt() does not look inside the payload; only
        // the receiver checks it, and these messages are never delivered.
        EXPECT_EQ(pair.a.encrypt(Bytes(row.payload, 0x60), kStart).size(), row.message) << row.payload;
    }
    const std::uint64_t counter = pair.a.current()->sendCounter;
    EXPECT_EQ(wgError([&] { pair.a.encrypt(Bytes(65536, 0x60), kStart); }), WGCode::invalidPacket);
    // checkSendable() throws before sealTransport() takes a counter, so a refused payload leaves
    // no gap in the numbering.
    EXPECT_EQ(pair.a.current()->sendCounter, counter);
}

// Handed over with room for the header, padding and tag, a payload is
// sealed in its own buffer; one byte short, it is copied. Either way the
// message is the one the lent payload gives at the same counter, and a
// refused payload stays with the caller.
TEST(WireGuardTransport, AHandedOverPayloadIsSealedWhereItLiesWhenThereIsRoom) {
    Pair pair;
    pair.handshake(pair.a, pair.b, kStart);
    // A keepalive, then packets of 48 to 1,280 bytes (padded by 0, 15, 1 and 0).
    for (const Bytes& inner : {Bytes{}, innerPacket(0), innerPacket(1), innerPacket(16), innerPacket(1232)}) {
        const std::size_t size = inner.size();
        // Header and tag take 32 bytes and the padding comes on top. A 49-byte packet is padded to
        // 64, so it needs 32 + 64 - 49 = 47 bytes of room.
        const std::size_t needed = 32 + (size + 15) / 16 * 16 - size;
        for (const std::size_t room : {needed - 1, needed}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, room " + std::to_string(room));
            const std::uint64_t counter = pair.a.current()->sendCounter;
            const Bytes lent = pair.a.encrypt(ByteView(inner), kStart);
            // The same key, counter and payload give the same bytes, so setting the counter back
            // makes the two results comparable. The lent message is never delivered; B would
            // otherwise refuse the second one as a replay.
            WireGuardTestAccess::current(pair.a).sendCounter = counter;
            Bytes owned;
            owned.reserve(size + room);
            owned.assign(inner.begin(), inner.end());
            const std::uint8_t* where = owned.data();
            // reserve() may give more than was asked for, so the expected path follows from the
            // real capacity and not from `room`.
            const bool inPlace = owned.capacity() >= size + needed;
            const Bytes sealed = pair.a.encrypt(std::move(owned), kStart);
            EXPECT_EQ(sealed, lent);
            // Moving a vector keeps its buffer, so the address survives on the in-place path. On
            // the copying path `owned` is not moved from and still holds its buffer, so the new
            // message must lie elsewhere.
            EXPECT_EQ(sealed.data() == where, inPlace);
            const auto opened = pair.b.receive(sealed, kStart);
            // A keepalive yields no plaintext at all, which value_or() turns into the empty packet
            // it was made from.
            EXPECT_EQ(opened.plaintext.value_or(Bytes{}), inner);
        }
    }
    Bytes tooLong(65536, 0x60);
    // 65,536 bytes need 32 more and get at least 47, so the call passes the capacity test and
    // reaches the in-place path. There the size is checked before the payload is moved out, which
    // is why tooLong is still whole afterwards.
    tooLong.reserve(65536 + 47);
    const std::uint64_t counter = pair.a.current()->sendCounter;
    EXPECT_EQ(wgError([&] { pair.a.encrypt(std::move(tooLong), kStart); }), WGCode::invalidPacket);
    EXPECT_EQ(tooLong.size(), 65536u);
    EXPECT_EQ(pair.a.current()->sendCounter, counter);
}

TEST(WireGuardTransport, AgeAndCounterLimits) {
    Pair pair;
    pair.handshake(pair.a, pair.b, kStart);
    // Both sides count the age from kStart and require it to be below 180 s: 179.9 passes, while
    // exactly 180 is expired for sending and for receiving.
    const Bytes message = pair.a.encrypt(innerPacket(1), kStart + 179.9);
    EXPECT_TRUE(pair.b.receive(message, kStart + 179.9).plaintext);
    EXPECT_EQ(wgError([&] { pair.a.encrypt(innerPacket(1), kStart + 180); }), WGCode::expired);
    // B seals this while its own session is still young enough, so the refusal below comes from
    // A's check on arrival.
    const Bytes late = pair.b.encrypt(innerPacket(1), kStart + 179.9);
    EXPECT_EQ(wgError([&] { pair.a.receive(late, kStart + 180); }), WGCode::expired);

    WireGuardTestAccess::current(pair.a).sendCounter = WireGuard::kCounterLimit;
    // The limit itself may still be used. Sealing moves sendCounter one past it, and canSend() is
    // false from then on, which encrypt() reports as expired although the session is one second
    // old.
    const Bytes last = pair.a.encrypt(ByteView{}, kStart + 1);
    EXPECT_EQ(base::loadU64LE(last.data() + 8), WireGuard::kCounterLimit);
    EXPECT_EQ(wgError([&] { pair.a.encrypt(ByteView{}, kStart + 1); }), WGCode::expired);
    EXPECT_NO_THROW(pair.b.receive(last, kStart + 1)) << "the highest usable counter";
}

// Lent (copied, then opened) or handed over (opened where it lies), a
// message meets the same checks, and a failed open records nothing.
TEST(WireGuardTransport, RefusedMessages) {
    for (const bool handedOver : {false, true}) {
        SCOPED_TRACE(handedOver ? "handed over" : "lent");
        Pair pair;
        pair.handshake(pair.a, pair.b, kStart);
        const auto receive = [&](const Bytes& message) {
            // The temporary Bytes picks the overload that takes the message over, and the view
            // picks the one that copies. Either way the caller's message stays intact for the next
            // check.
            return handedOver ? pair.b.receive(Bytes(message), kStart) : pair.b.receive(ByteView(message), kStart);
        };
        const Bytes inner = innerPacket(4);
        const Bytes good = pair.a.encrypt(inner, kStart);

        Bytes foreignIndex = good;
        foreignIndex[4] ^= 0x01;
        Bytes badTag = good;
        badTag.back() ^= 0x01;
        // One byte short of a keepalive, whose 16-byte header and 16-byte tag make 32.
        EXPECT_EQ(wgError([&] { receive(Bytes(good.begin(), good.begin() + 31)); }), WGCode::invalidPacket);
        EXPECT_EQ(wgError([&] { receive(Bytes(65569, 0x04)); }), WGCode::invalidPacket);
        // Byte 4 is the low byte of the receiver index. No slot matches the changed value, so the
        // message is refused before a key is chosen or anything is opened.
        EXPECT_EQ(wgError([&] { receive(foreignIndex); }), WGCode::unexpectedMessage);
        // badTag carries the same counter as good. If the counter were recorded before the tag is
        // verified, a forged message could make B refuse the genuine one.
        EXPECT_THROW(receive(badTag), crypto::CryptoError);
        // The failed open recorded nothing: the genuine message is accepted, then a replay.
        const auto opened = receive(good);
        ASSERT_TRUE(opened.plaintext);
        EXPECT_EQ(*opened.plaintext, inner);
        EXPECT_EQ(wgError([&] { receive(good); }), WGCode::replay);
    }
}

TEST(WireGuardTransport, InnerPacketIsCutToItsStatedLength) {
    Pair pair;
    pair.handshake(pair.a, pair.b, kStart);
    // Encrypt pads to 16: the receiver drops the padding by the header's length.
    const Bytes v6 = innerPacket(5);
    // The packet has 53 bytes and travels as 64. Its IPv6 header states a payload of 13, and 40 +
    // 13 = 53 is where the receiver cuts.
    EXPECT_EQ(*pair.b.receive(pair.a.encrypt(v6, kStart), kStart).plaintext, v6);

    Bytes v4(32, 0);
    // 0x45 is version 4 with a header of 5 words, or 20 bytes, so a total length of 28 is above
    // the header and within the 32 bytes.
    v4[0] = 0x45;
    v4[3] = 28;  // total length 28 inside 32 bytes
    EXPECT_EQ(pair.b.receive(pair.a.encrypt(v4, kStart), kStart).plaintext->size(), 28u);

    // The checks see the padded plaintext. With p[5] = 0x20 the IPv6 header states 40 + 32 = 72
    // bytes where 48 arrive; 0x44 claims 4 header words where 5 is the minimum; 0x46 claims 24
    // header bytes but a total of 20.
    const struct {
        const char* name;
        Bytes plaintext;
    } refused[] = {
        {"version 5", Bytes(40, 0x50)},
        {"IPv6 under 40 bytes", Bytes(39, 0x60)},
        {"IPv6 longer than stated", [] { Bytes p(40, 0); p[0] = 0x60; p[5] = 0x20; return p; }()},
        {"IPv4 header length 4", [] { Bytes p(20, 0); p[0] = 0x44; p[3] = 20; return p; }()},
        {"IPv4 total below header", [] { Bytes p(24, 0); p[0] = 0x46; p[3] = 20; return p; }()},
    };
    for (const auto& row : refused) {
        const Bytes message = pair.a.encrypt(row.plaintext, kStart);
        EXPECT_EQ(wgError([&] { pair.b.receive(message, kStart); }), WGCode::invalidPacket) << row.name;
        // The counter is recorded once the tag has been verified, before the inner packet is
        // looked at. A message that is authentic but malformed is therefore used up, and sending
        // it again is a replay.
        EXPECT_EQ(wgError([&] { pair.b.receive(message, kStart); }), WGCode::replay) << row.name << ": counter stays";
    }
}

TEST(WireGuardReplayWindow, Rows) {
    WireGuard::ReplayWindow window;
    EXPECT_TRUE(window.accept(10'000));
    EXPECT_TRUE(window.accept(1'809)) << "8,191 below the highest";
    EXPECT_FALSE(window.accept(1'808)) << "8,192 below the highest";
    EXPECT_FALSE(window.accept(1'809)) << "seen";
    // A late counter inside the window sets its own bit and leaves highest alone; lowering it
    // would move the window's edge back.
    EXPECT_TRUE(window.accept(9'999));
    EXPECT_EQ(window.highest, 10'000u);

    WireGuard::ReplayWindow jump;
    EXPECT_TRUE(jump.accept(0));
    // A jump past the whole ring takes the bits.fill(0) branch of accept() instead of clearing
    // word by word.
    EXPECT_TRUE(jump.accept(1'000'000));
    for (const std::uint64_t word : jump.bits) {
        EXPECT_EQ(word & ~(std::uint64_t{1} << (1'000'000 % 64)), 0u) << "the ring was cleared";
    }
    EXPECT_FALSE(jump.accept(0)) << "too old";

    // Sliding by less than a full ring clears only the words passed over.
    WireGuard::ReplayWindow slide;
    for (std::uint64_t c = 0; c < 200; ++c) ASSERT_TRUE(slide.accept(c));
    // The highest moves from 199 in word 3 to 6,600 in word 103, which clears words 4 to 103. 199
    // is 6,401 back, inside the window, and its bit in word 3 survives; 3,400 falls in word 53,
    // which was cleared and never used.
    EXPECT_TRUE(slide.accept(200 + 64 * 100));
    EXPECT_FALSE(slide.accept(199)) << "still inside the window and seen";
    EXPECT_TRUE(slide.accept(200 + 64 * 50)) << "a cleared word";

    WireGuard::ReplayWindow limit;
    // The limit is tested before anything else, so a counter above it neither sets highest nor
    // allocates the ring.
    EXPECT_FALSE(limit.accepts(WireGuard::kCounterLimit + 1));
    EXPECT_FALSE(limit.accept(WireGuard::kCounterLimit + 1));
    EXPECT_FALSE(limit.highest);
    EXPECT_TRUE(limit.accepts(WireGuard::kCounterLimit));
    EXPECT_TRUE(limit.accept(WireGuard::kCounterLimit));
}

// The receive path asks accepts() before it opens a message and records the
// counter with accept() only after: both must answer alike for every counter,
// and asking must record nothing.
// A window holds its ring only once a counter was accepted, so an empty
// session slot and a session that never received hold none of it; asking
// allocates nothing; a copy has a ring of its own.
TEST(WireGuardReplayWindow, TheRingIsHeldOnlyOnceACounterWasAccepted) {
    WireGuard::ReplayWindow window;
    // With no highest recorded, accepts() returns before it touches bits, which is why a fresh
    // window can answer without a ring.
    EXPECT_TRUE(window.accepts(5));
    EXPECT_FALSE(window.bits.isAllocated());
    EXPECT_TRUE(window.accept(5));
    EXPECT_TRUE(window.bits.isAllocated());
    WireGuard::ReplayWindow copy = window;
    EXPECT_FALSE(copy.accept(5)) << "the copy knows what was seen";
    // If the two shared a ring, this call would set the bit for 6 there and the same counter would
    // then be refused by the first window.
    EXPECT_TRUE(copy.accept(6));
    EXPECT_TRUE(window.accept(6)) << "the copy's record is its own";
    EXPECT_LT(sizeof(WireGuard), std::size_t{1024}) << "the three session slots hold no ring in place";
}

TEST(WireGuardReplayWindow, AcceptsAnswersAsAcceptWithoutRecording) {
    WireGuard::ReplayWindow window;
    // A fixed seed gives the same sequence on each run, so a failure at a given step can be
    // reproduced.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    std::uint64_t base = 0;
    for (int step = 0; step < 20'000; ++step) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of this kind of generator repeat after short periods, so the upper 31 are
        // used.
        const std::uint64_t draw = state >> 33;
        // Mostly near the highest counter (reordering, replays, the window's
        // edge), sometimes a jump of up to two rings ahead.
        std::uint64_t counter = base + draw % 9'000;
        // Shifts the draw to between 8,300 below base and 699 above it. For a base of 10,000 that
        // is 1,700 to 10,699, on both sides of the window's edge at 1,809. Small counters stay as
        // they are, since the unsigned subtraction would wrap.
        counter = counter > 8'300 ? counter - 8'300 : counter;
        if (draw % 97 == 0) counter = base + draw % (2 * 64 * WireGuard::ReplayWindow::kWords * 64);
        const auto before = window;
        const bool asked = window.accepts(counter);
        ASSERT_EQ(window.highest, before.highest);
        ASSERT_EQ(window.bits, before.bits) << "accepts() recorded counter " << counter;
        // The question has to come first, because accept() changes the answer. Afterwards the
        // counter is either just recorded or was refused, so accepts() must say no in both cases.
        ASSERT_EQ(asked, window.accept(counter)) << "counter " << counter << " at step " << step;
        ASSERT_FALSE(window.accepts(counter)) << "counter " << counter << " is seen or too old now";
        if (window.highest) base = *window.highest;
    }
}

TEST(WireGuardInitiation, TimestampsReplayAndRateLimit) {
    Pair pair;
    const Bytes first = pair.a.createInitiation(kStart);
    const Tai64N firstStamp = *pair.a.lastSentTimestamp();
    pair.a.createInitiation(kStart);
    Tai64N expected = firstStamp;
    // Byte 11 is the lowest byte of the big-endian nanoseconds. kStart is a whole second, so it
    // starts at 0 and the two steps in this test cannot carry into byte 10.
    ++expected[11];
    EXPECT_EQ(*pair.a.lastSentTimestamp(), expected) << "same time: one nanosecond step";
    // The stamp steps on from the last one sent and does not follow the clock back, because B
    // refuses a stamp that is not newer than the last it accepted.
    pair.a.createInitiation(kStart - 50);
    ++expected[11];
    EXPECT_EQ(*pair.a.lastSentTimestamp(), expected) << "clock moved back";

    // B's clock starts at 0 so that 0.01 and 0.02 s are exact differences.
    ASSERT_TRUE(pair.b.receive(first, 0).response);
    const auto stamp = *pair.b.lastTimestamp();
    EXPECT_EQ(wgError([&] { pair.b.receive(first, 0.001); }), WGCode::replay) << "replay is tested first";
    // Five seconds are far beyond the rate limit, so the stamp alone refuses the message here.
    EXPECT_EQ(wgError([&] { pair.b.receive(first, 5); }), WGCode::replay);

    // A stamps this 10 ms after kStart, later than the two stepped stamps, so B has no replay to
    // report and the rate limit decides.
    const Bytes second = pair.a.createInitiation(kStart + 0.01);
    EXPECT_EQ(wgError([&] { pair.b.receive(second, 0.01); }), WGCode::handshakeRateLimited);
    EXPECT_EQ(*pair.b.lastTimestamp(), stamp) << "a refused initiation changes nothing";
    EXPECT_EQ(*pair.b.lastInitiationReceived(), 0);
    // The same bytes succeed 0.02 s after the first initiation. Had the refusal stored their
    // stamp, this would be a replay; had it stored its time, the interval would be just 0.01 s.
    EXPECT_TRUE(pair.b.receive(second, 0.02).response);
}

TEST(WireGuardInitiation, RefusedMessages) {
    Pair pair;
    const Bytes initiation = pair.a.createInitiation(kStart);
    Bytes mac1 = initiation;
    // The last 32 of the 148 bytes are MAC1 and then MAC2, so MAC1 covers bytes 116 to 131 and
    // byte 120 lies inside it.
    mac1[120] ^= 0x08;
    Bytes reserved = initiation;
    reserved[2] = 1;
    const struct {
        const char* name;
        Bytes message;
        WGCode code;
    } rows[] = {
        {"147 bytes", Bytes(initiation.begin(), initiation.end() - 1), WGCode::invalidPacket},
        {"149 bytes", [&] { Bytes m = initiation; m.push_back(0); return m; }(), WGCode::invalidPacket},
        {"one MAC1 bit", mac1, WGCode::invalidMAC},
        {"type bytes 1-3 not zero", reserved, WGCode::invalidPacket},
        {"three bytes", Bytes{1, 0, 0}, WGCode::invalidPacket},
        {"type 5", Bytes{5, 0, 0, 0}, WGCode::invalidPacket},
        {"type 2 of 91 bytes", [] { Bytes m(91, 0); m[0] = 2; return m; }(), WGCode::invalidPacket},
        {"type 3 of 63 bytes", [] { Bytes m(63, 0); m[0] = 3; return m; }(), WGCode::invalidPacket},
    };
    for (const auto& row : rows) EXPECT_EQ(wgError([&] { pair.b.receive(row.message, kStart); }), row.code) << row.name;
    EXPECT_FALSE(pair.b.next());

    // A third node that encrypts to B: MAC1 is right, the static key is not A's.
    const NodePrivateKey keyC = NodePrivateKey::generate();
    WireGuard c(keyC.rawValue(), pair.keyB.publicKey().bytes(), pair.psk.rawValue());
    EXPECT_EQ(wgError([&] { pair.b.receive(c.createInitiation(kStart), kStart); }), WGCode::wrongPeer);
    EXPECT_FALSE(pair.b.lastTimestamp());
    // C's initiation had the same time as A's. If B had kept C's stamp before it compared the
    // static key, A's genuine message would be refused as a replay.
    EXPECT_TRUE(pair.b.receive(initiation, kStart).response);
}

TEST(WireGuardResponse, MatchingAndAge) {
    Pair pair;
    const Bytes old = pair.a.createInitiation(kStart);
    const Result oldResponse = pair.b.receive(old, kStart);
    // A keeps one pending handshake, and the new initiation replaces it along with its index, so
    // the response to the old one matches nothing.
    pair.a.createInitiation(kStart + 1);
    EXPECT_EQ(wgError([&] { pair.a.receive(*oldResponse.response, kStart + 1); }), WGCode::unexpectedMessage);

    Pair late;
    const Result response = late.b.receive(late.a.createInitiation(kStart), kStart);
    EXPECT_EQ(wgError([&] { late.a.receive(*response.response, kStart + 180); }), WGCode::expired);
    EXPECT_TRUE(late.a.pending()) << "an expired response leaves pending";
    // The time is an argument, so the test can step back below 180 s and show that the refused
    // response did not use up the handshake.
    EXPECT_TRUE(late.a.receive(*response.response, kStart + 179.9).handshakeCompleted);
    // Success clears pending, so the same response cannot complete a second handshake.
    EXPECT_EQ(wgError([&] { late.a.receive(*response.response, kStart + 179.9); }), WGCode::unexpectedMessage);
}

TEST(WireGuardCookies, UnderLoadAndMAC2) {
    Pair pair;
    const Bytes source = {127, 0, 0, 1, 0xca, 0x6c};
    const Bytes initiation = pair.a.createInitiation(kStart);
    // The last argument puts B under load. A cookie is bound to the sender's address, so without a
    // source B has nothing to make one from.
    EXPECT_EQ(wgError([&] { pair.b.receive(initiation, kStart, std::nullopt, true); }), WGCode::invalidPacket);

    const Result cookieReply = pair.b.receive(initiation, kStart, ByteView(source), true);
    ASSERT_TRUE(cookieReply.response);
    const Bytes& reply = *cookieReply.response;
    ASSERT_EQ(reply.size(), WireGuard::kCookieReplySize);
    EXPECT_EQ(reply[0], 3);
    // The reply repeats the sender index of the initiation, by which A finds the message it
    // belongs to.
    EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 8), Bytes(initiation.begin() + 4, initiation.begin() + 8));
    EXPECT_FALSE(pair.b.next()) << "not processed";
    const double secretAt = *pair.b.cookieSecretAt();

    const Result rebuilt = pair.a.receive(reply, kStart + 1);
    ASSERT_TRUE(rebuilt.response);
    const Bytes& again = *rebuilt.response;
    EXPECT_EQ(Bytes(again.begin(), again.end() - 16), Bytes(initiation.begin(), initiation.end() - 16))
        << "same body and MAC1";
    EXPECT_NE(Bytes(again.end() - 16, again.end()), Bytes(16, 0));
    EXPECT_EQ(pair.a.lastOutbound()->packet, again);
    // The rebuilt message keeps the time of the first one, so a cookie round trip does not extend
    // the handshake's life.
    EXPECT_EQ(pair.a.lastOutbound()->created, kStart);

    // The body and its timestamp are the ones B saw before. They are accepted because B answered
    // with a cookie without recording the stamp.
    const Result accepted = pair.b.receive(again, kStart + 1, ByteView(source), true);
    ASSERT_TRUE(accepted.response);
    EXPECT_EQ(accepted.response->size(), WireGuard::kResponseSize) << "the right MAC2 is processed normally";
    const Bytes otherSource = {127, 0, 0, 2, 0xca, 0x6c};
    EXPECT_EQ(pair.b.receive(again, kStart + 1, ByteView(otherSource), true).response->size(),
              WireGuard::kCookieReplySize)
        << "MAC2 is bound to the address";
    EXPECT_EQ(*pair.b.cookieSecretAt(), secretAt);
    pair.b.receive(again, kStart + 120, ByteView(source), true);
    EXPECT_EQ(*pair.b.cookieSecretAt(), kStart + 120) << "the secret lives 120 s";

    // The cookie serves MAC2 for 115 s after it arrived.
    const Bytes withCookie = pair.a.createInitiation(kStart + 115);
    EXPECT_NE(Bytes(withCookie.end() - 16, withCookie.end()), Bytes(16, 0));
    const Bytes withoutCookie = pair.a.createInitiation(kStart + 116);
    EXPECT_EQ(Bytes(withoutCookie.end() - 16, withoutCookie.end()), Bytes(16, 0));
}

TEST(WireGuardCookies, RefusedCookieReplies) {
    Pair pair;
    const Bytes source = {10, 0, 0, 1};
    const Bytes initiation = pair.a.createInitiation(kStart);
    const Bytes reply = *pair.b.receive(initiation, kStart, ByteView(source), true).response;
    // A message sent 120 s ago no longer counts as waiting for a cookie, so the reply has nothing
    // to belong to.
    EXPECT_EQ(wgError([&] { pair.a.receive(reply, kStart + 120); }), WGCode::unexpectedMessage);
    Bytes otherIndex = reply;
    otherIndex[5] ^= 1;
    EXPECT_EQ(wgError([&] { pair.a.receive(otherIndex, kStart); }), WGCode::unexpectedMessage);
    Bytes tampered = reply;
    // The encrypted cookie follows 4 type bytes, 4 index bytes and a 24-byte nonce, so it starts
    // at byte 32. The change is in the ciphertext, and the tag no longer verifies.
    tampered[40] ^= 1;
    EXPECT_THROW(pair.a.receive(tampered, kStart), crypto::CryptoError);
    EXPECT_FALSE(pair.a.cookie());
    EXPECT_EQ(wgError([&] { pair.b.receive(reply, kStart); }), WGCode::unexpectedMessage) << "B sent nothing";
}

TEST(WireGuardConstants, Tai64nAndKeys) {
    // The last four bytes are the nanoseconds: half a second is 500,000,000, or 1dcd6500. The
    // eight before them are the seconds, which stand at 2^62 + 10 for time 0.
    EXPECT_EQ(testing::toHex(tai64nTimestamp(0.5)), "400000000000000a1dcd6500");
    EXPECT_EQ(testing::toHex(tai64nTimestamp(0)), "400000000000000a00000000");
    // 9.3e18 is above 2^63, about 9.22e18. Like NaN and infinity it has no value as a signed
    // 64-bit integer, and converting it would be undefined.
    for (const double bad : {-0.5, std::nan(""), std::numeric_limits<double>::infinity(), 9.3e18}) {
        EXPECT_EQ(wgError([&] { tai64nTimestamp(bad); }), WGCode::invalidTime) << bad;
    }
    Pair pair;
    EXPECT_EQ(wgError([&] { pair.a.createInitiation(-1); }), WGCode::invalidTime);
    // A time that cannot be stamped must leave no half-made handshake behind.
    EXPECT_FALSE(pair.a.pending());

    const Bytes key(32, 1);
    EXPECT_EQ(wgError([&] { WireGuard(Bytes(31, 1), key, key); }), WGCode::invalidKey);
    EXPECT_EQ(wgError([&] { WireGuard(key, Bytes(33, 1), key); }), WGCode::invalidKey);
    EXPECT_EQ(wgError([&] { WireGuard(key, key, Bytes{}); }), WGCode::invalidKey);
    EXPECT_EQ(WireGuard::messageType(Bytes{4, 0, 0}), std::nullopt);
    // The type is all four bytes read little-endian, so a nonzero reserved byte gives a different
    // number, here 4 + 2^24, and not type 4.
    EXPECT_EQ(WireGuard::messageType(Bytes{4, 0, 0, 1}), 0x01000004u);
}

}  // namespace
}  // namespace velthor::fernhop
