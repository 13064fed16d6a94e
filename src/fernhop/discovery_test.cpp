// Discovery endpoints (text, wire form), disco messages (encoding sizes and
// refusals) and sealed disco packets.

#include "fernhop/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "crypto/curve25519.hpp"
#include "fernhop/keys/fernhop_crypto.hpp"
#include "fernhop/keys/nacl_box.hpp"
#include "fernhop/test_util.hpp"
#include "fernhop/transport_error.hpp"

namespace velthor::fernhop {
namespace {

using testing::codeOf;
using testing::hex;
using testing::toHex;
using TCode = TransportError::Code;

// Checks three layers that build on each other: endpoint text and its 18-byte wire form, disco
// messages that carry such endpoints, and sealed packets that carry such messages. Refusals go
// through transportErrorOf, which runs the body and yields the code of the TransportError it
// raises, so a test names the exact reason and not just a failure. The codec and packet tests
// share one fixed transaction and node key, and endpoints() supplies lists of a chosen length. The
// packet tests use a fixture with two key pairs, one for the sender and one for the recipient.
TCode transportErrorOf(const std::function<void()>& body) {
    return codeOf<TransportError>(body);
}

TEST(DiscoveryEndpointText, CanonicalForms) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
        const char* description;
    };
    // The port is what follows the last colon, so the unbracketed 2001:db8::1:3478 gives host
    // 2001:db8::1 and port 3478. An IPv4-mapped address turns into dotted IPv4, upper case and
    // written-out zero groups are normalised, and a port may carry a plus sign or a leading zero.
    const Case cases[] = {
        {"192.0.2.1:41641", "192.0.2.1", 41641, "192.0.2.1:41641"},
        {"[2001:db8::1]:3478", "2001:db8::1", 3478, "[2001:db8::1]:3478"},
        {"2001:db8::1:3478", "2001:db8::1", 3478, "[2001:db8::1]:3478"},
        {"[::ffff:192.0.2.1]:80", "192.0.2.1", 80, "192.0.2.1:80"},
        {"192.0.2.1:+80", "192.0.2.1", 80, "192.0.2.1:80"},
        {"192.0.2.1:080", "192.0.2.1", 80, "192.0.2.1:80"},
        {"[2001:DB8:0:0:0:0:0:1]:65535", "2001:db8::1", 65535, "[2001:db8::1]:65535"},
        {"[::]:1", "::", 1, "[::]:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const DiscoveryEndpoint endpoint = DiscoveryEndpoint::parse(c.text);
        EXPECT_EQ(endpoint.host, c.host);
        EXPECT_EQ(endpoint.port, c.port);
        EXPECT_EQ(endpoint.description(), c.description);
        // The canonical text has to parse back to an equal value, whichever of the looser
        // spellings it came from.
        EXPECT_EQ(DiscoveryEndpoint::parse(endpoint.description()), endpoint);
    }
}

TEST(DiscoveryEndpointText, Refusals) {
    // The ports step just outside the accepted range of 1 to 65535 (0, 65536, -1) and include a
    // number too long for an integer. The hosts cover names, zones, unbalanced brackets, a leading
    // space and an IPv4 address with only three parts.
    const char* cases[] = {
        "example.net:80",   "192.0.2.1",          "192.0.2.1:",     "192.0.2.1:0",
        "192.0.2.1:65536",  "192.0.2.1:-1",       "[2001:db8::1]80", "[fe80::1%en0]:80",
        "fe80::1%en0:80",   "192.0.2.1:+",        "192.0.2.1:8 0",  "192.0.2.1:99999999999999999999",
        ":80",              "[]:80",              "[2001:db8::1:80", "[[::1]]:80",
        " 192.0.2.1:80",    "192.0.2:80",         "",               "[2001:db8::1]:",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(transportErrorOf([&] { DiscoveryEndpoint::parse(text); }), TCode::invalidEndpoint);
    }
    EXPECT_EQ(transportErrorOf([] { DiscoveryEndpoint::parse(std::string_view("1.2.3.4\0:80", 11)); }), TCode::invalidEndpoint);
}

TEST(DiscoveryEndpointWire, EighteenByteForm) {
    // Sixteen address bytes are followed by the port in big-endian order: 41641 is a2a9 and 3478
    // is 0d96. An IPv4 address takes the mapped form, ten zero bytes, ffff and then its four
    // bytes, here c0000201.
    EXPECT_EQ(toHex(DiscoveryEndpoint::parse("192.0.2.1:41641").wireBytes()),
              "00000000000000000000ffffc0000201a2a9");
    EXPECT_EQ(toHex(DiscoveryEndpoint::parse("[2001:db8::1]:3478").wireBytes()),
              "20010db80000000000000000000000010d96");
    EXPECT_EQ(DiscoveryEndpoint::fromWireBytes(hex("00000000000000000000ffffc0000201a2a9")),
              DiscoveryEndpoint::parse("192.0.2.1:41641"));
    // Port 0 reads from the wire (only text refuses it).
    EXPECT_EQ(DiscoveryEndpoint::fromWireBytes(Bytes(18, 0)).description(), "[::]:0");

    // The length must be exactly 18: one byte fewer and one byte more are both refused, so a
    // caller has to cut the field out of a larger buffer first.
    EXPECT_EQ(transportErrorOf([] { DiscoveryEndpoint::fromWireBytes(Bytes(17, 0)); }), TCode::malformedPacket);
    EXPECT_EQ(transportErrorOf([] { DiscoveryEndpoint::fromWireBytes(Bytes(19, 0)); }), TCode::malformedPacket);
    // Filling the fields directly bypasses parse(), so a host name gets as far as wireBytes(),
    // which has to refuse it itself.
    const DiscoveryEndpoint named{"example.net", 80};
    EXPECT_EQ(transportErrorOf([&] { named.wireBytes(); }), TCode::invalidEndpoint);
}

TEST(DiscoveryEndpointValue, EqualityAndHashByText) {
    std::unordered_set<DiscoveryEndpoint> set;
    set.insert(DiscoveryEndpoint::parse("192.0.2.1:80"));
    set.insert(DiscoveryEndpoint::parse("[::ffff:192.0.2.1]:80"));
    set.insert(DiscoveryEndpoint::parse("192.0.2.1:81"));
    // Three inserts leave two elements, because the mapped spelling and the dotted one become the
    // same text before they are hashed.
    EXPECT_EQ(set.size(), 2u);
}

// Twelve bytes is the transaction length that encodes; EncodingRefusals tries 11 in a ping and 13
// in a pong.
const Bytes kTransaction = hex("0102030405060708090a0b0c");
const Bytes kNodeKey(32, 0x77);

std::vector<DiscoveryEndpoint> endpoints(std::size_t count) {
    std::vector<DiscoveryEndpoint> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(DiscoveryEndpoint::parse("198.51.100." + std::to_string(i % 250) + ":" + std::to_string(i + 1)));
    }
    return list;
}

TEST(DiscoveryMessageCodec, SizesAndRoundTrips) {
    struct Case {
        const char* name;
        DiscoveryMessage message;
        std::size_t size;
    };
    // Each size is a 2-byte header plus the fields: 2 + 12 = 14 for a bare ping, 32 more with a
    // node key for 46, 2 + 12 + 18 = 32 for a pong, and 2 + 128 * 18 = 2306 for the longest
    // endpoint list.
    const Case cases[] = {
        {"ping without key", DiscoveryMessage::ping(kTransaction), 14},
        {"ping with key", DiscoveryMessage::ping(kTransaction, kNodeKey), 46},
        {"pong", DiscoveryMessage::pong(kTransaction, DiscoveryEndpoint::parse("[2001:db8::2]:41641")), 32},
        {"empty call-me-maybe", DiscoveryMessage::callMeMaybe({}), 2},
        {"call-me-maybe of 128", DiscoveryMessage::callMeMaybe(endpoints(128)), 2306},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = c.message.encode();
        EXPECT_EQ(encoded.size(), c.size);
        // The header is the kind followed by a version byte of 0; DecodingRefusals shows that
        // version 1 is turned away.
        EXPECT_EQ(encoded[0], static_cast<std::uint8_t>(c.message.kind()));
        EXPECT_EQ(encoded[1], 0);
        EXPECT_EQ(DiscoveryMessage::decode(encoded), c.message);
    }
    EXPECT_EQ(toHex(DiscoveryMessage::callMeMaybe({}).encode()), "0300");
    EXPECT_EQ(toHex(DiscoveryMessage::ping(kTransaction).encode()), "0100" + toHex(kTransaction));
}

TEST(DiscoveryMessageCodec, DecodingIsLenientAboutTrailingBytesOfPingAndPong) {
    // A 20-byte ping body has no node key; bytes after the fields are ignored.
    Bytes ping = DiscoveryMessage::ping(kTransaction).encode();
    // Six filler bytes after the 14 real ones fall short of the 32 a node key needs, so the key
    // must read as absent rather than as a partial one.
    ping.resize(20, 0xEE);
    const DiscoveryMessage decodedPing = DiscoveryMessage::decode(ping);
    EXPECT_FALSE(decodedPing.asPing()->nodeKey.has_value());
    Bytes keyed = DiscoveryMessage::ping(kTransaction, kNodeKey).encode();
    // At 47 bytes the key is still the 32 bytes right after the transaction, and the last byte
    // plays no part.
    keyed.push_back(1);
    EXPECT_EQ(decodedPing.asPing()->transaction, kTransaction);
    EXPECT_EQ(*DiscoveryMessage::decode(keyed).asPing()->nodeKey, kNodeKey);
    Bytes pong = DiscoveryMessage::pong(kTransaction, DiscoveryEndpoint::parse("192.0.2.1:1")).encode();
    pong.push_back(9);
    EXPECT_EQ(DiscoveryMessage::decode(pong).asPong()->observed.description(), "192.0.2.1:1");
}

TEST(DiscoveryMessageCodec, EncodingRefusals) {
    // Field lengths are checked when a message is encoded. The factories accept them, which is why
    // a later table can hold a ping with a 3-byte transaction.
    EXPECT_EQ(transportErrorOf([] { DiscoveryMessage::ping(Bytes(11, 0)).encode(); }), TCode::malformedPacket);
    EXPECT_EQ(transportErrorOf([] { DiscoveryMessage::ping(kTransaction, Bytes(31, 0)).encode(); }), TCode::malformedPacket);
    EXPECT_EQ(transportErrorOf([] { DiscoveryMessage::pong(Bytes(13, 0), DiscoveryEndpoint::parse("192.0.2.1:1")).encode(); }),
              TCode::malformedPacket);
    // One endpoint above the limit of 128. Encoding reports this as oversizedPacket, whereas
    // decoding a list of the same length reports malformedPacket.
    EXPECT_EQ(transportErrorOf([] { DiscoveryMessage::callMeMaybe(endpoints(129)).encode(); }), TCode::oversizedPacket);
    EXPECT_EQ(transportErrorOf([] { DiscoveryMessage::callMeMaybe({DiscoveryEndpoint{"example.net", 1}}).encode(); }),
              TCode::invalidEndpoint);
    EXPECT_EQ(transportErrorOf([] { DiscoveryMessage::pong(kTransaction, DiscoveryEndpoint{"host", 1}).encode(); }),
              TCode::invalidEndpoint);
}

TEST(DiscoveryMessageCodec, DecodingRefusals) {
    // Pads the given head with zeros up to the wanted size, so each case can be right in length
    // and wrong in one header byte, or the reverse.
    const auto body = [](std::initializer_list<std::uint8_t> head, std::size_t size) {
        Bytes bytes(head);
        bytes.resize(size, 0);
        return bytes;
    };
    // The version and type cases have a full-length body, so only the header can cause the
    // refusal. The short ones miss their minimum by one byte (13 of 14, 31 of 32). A list body
    // must be a multiple of 18: 21 - 2 = 19 is not, and 2324 - 2 = 129 * 18 is one entry too many.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", Bytes{}},
        {"type only", Bytes{1}},
        {"ping of version 1", body({1, 1}, 46)},
        {"pong of version 1", body({2, 1}, 32)},
        {"call-me-maybe of version 1", body({3, 1}, 2)},
        {"short ping", body({1, 0}, 13)},
        {"short pong", body({2, 0}, 31)},
        {"call-me-maybe of 21 bytes", body({3, 0}, 21)},
        {"call-me-maybe of 129 endpoints", body({3, 0}, 2324)},
        {"type 0", body({0, 0}, 46)},
        {"type 4", body({4, 0}, 46)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(transportErrorOf([&] { DiscoveryMessage::decode(c.second); }), TCode::malformedPacket);
    }
    // The accepted counterpart to the 21-byte case: 20 - 2 = 18 bytes hold one endpoint, and its
    // zero port is fine on the wire.
    EXPECT_EQ(DiscoveryMessage::decode(body({3, 0}, 20)).asCallMeMaybe()->endpoints.size(), 1u);
}

// GoogleTest builds a new fixture object for each test, so every packet test gets its own random
// key pairs.
class DiscoveryPacketTest : public ::testing::Test {
protected:
    Bytes ownPrivate = NaClBox::randomBytes(32);
    Bytes peerPrivate = NaClBox::randomBytes(32);
    // Members are initialised in declaration order, so the private keys must stay declared above
    // the public keys computed from them.
    Bytes ownPublic = NaClBox::publicKey(ownPrivate);
    Bytes peerPublic = NaClBox::publicKey(peerPrivate);
};

TEST_F(DiscoveryPacketTest, SealAndOpen) {
    const DiscoveryMessage message = DiscoveryMessage::ping(kTransaction, kNodeKey);
    const Bytes packet = Discovery::seal(message, peerPublic, ownPrivate);
    // The first 62 bytes are 6 of magic, 32 of sender key and 24 of nonce; the box then adds its
    // 16-byte tag to the 46-byte ping, 124 in all.
    ASSERT_EQ(packet.size(), 62u + 16u + 46u);
    EXPECT_TRUE(Discovery::isMessage(packet));
    EXPECT_EQ(toHex(Bytes(packet.begin(), packet.begin() + 6)), "4b5af09f92ac");
    // The sender's key travels in the clear, so it can be read without a private key and before
    // anything is authenticated.
    EXPECT_EQ(Discovery::sender(packet), ownPublic);

    const Discovery::Opened opened = Discovery::open(packet, peerPrivate);
    EXPECT_EQ(opened.sender, ownPublic);
    EXPECT_EQ(opened.message, message);
    // A fresh nonce for every packet.
    EXPECT_NE(Discovery::seal(message, peerPublic, ownPrivate), packet);

    const Bytes largest = Discovery::seal(DiscoveryMessage::callMeMaybe(endpoints(128)), peerPublic, ownPrivate);
    // The largest message gives 62 + 16 + 2306 = 2384 bytes.
    EXPECT_EQ(largest.size(), 2384u);
    EXPECT_EQ(Discovery::open(largest, peerPrivate).message.asCallMeMaybe()->endpoints, endpoints(128));
}

TEST_F(DiscoveryPacketTest, OpenRefusals) {
    const Bytes packet = Discovery::seal(DiscoveryMessage::callMeMaybe({}), peerPublic, ownPrivate);
    // The empty list is the smallest message, 62 + 16 + 2 = 80 bytes, which leaves little to cut
    // away in the length cases below.
    ASSERT_EQ(packet.size(), 80u);

    // One byte below 78, the header plus a tag around nothing. The sender's key is still there in
    // full, yet sender() gives none for a packet this short.
    Bytes short77(packet.begin(), packet.begin() + 77);
    EXPECT_EQ(transportErrorOf([&] { Discovery::open(short77, peerPrivate); }), TCode::malformedPacket);
    EXPECT_FALSE(Discovery::sender(short77).has_value());
    // At 78 bytes sender() answers although the box is cut off: it looks at length and prefix, not
    // at authenticity.
    Bytes exactly78(packet.begin(), packet.begin() + 78);
    EXPECT_EQ(Discovery::sender(exactly78), ownPublic);

    Bytes wrongMagic = packet;
    wrongMagic[0] = 'k';
    EXPECT_FALSE(Discovery::isMessage(wrongMagic));
    EXPECT_EQ(transportErrorOf([&] { Discovery::open(wrongMagic, peerPrivate); }), TCode::malformedPacket);

    // Another recipient's key, and a changed byte in the box.
    EXPECT_EQ(transportErrorOf([&] { Discovery::open(packet, ownPrivate); }), TCode::authenticationFailed);
    Bytes changed = packet;
    // Flipping a bit, unlike writing a fixed value, is certain to change the byte.
    changed.back() ^= 0x01;
    EXPECT_EQ(transportErrorOf([&] { Discovery::open(changed, peerPrivate); }), TCode::authenticationFailed);
    EXPECT_EQ(transportErrorOf([&] { Discovery::open(packet, Bytes(31, 1)); }), TCode::invalidKey);

    // A sealed body that is not a disco message.
    const Bytes nonce = NaClBox::randomBytes(24);
    // Assembled by hand because seal() takes a DiscoveryMessage and so offers no way to box
    // arbitrary bytes. The box itself opens; its content, a type 1 header with version 1, does not
    // decode, and the result must be malformedPacket and not authenticationFailed.
    Bytes bogus(Discovery::magic.begin(), Discovery::magic.end());
    bogus.insert(bogus.end(), ownPublic.begin(), ownPublic.end());
    bogus.insert(bogus.end(), nonce.begin(), nonce.end());
    const Bytes box = NaClBox::seal(Bytes{1, 1}, nonce, peerPublic, ownPrivate);
    bogus.insert(bogus.end(), box.begin(), box.end());
    EXPECT_EQ(transportErrorOf([&] { Discovery::open(bogus, peerPrivate); }), TCode::malformedPacket);
}

TEST_F(DiscoveryPacketTest, SealRefusals) {
    EXPECT_EQ(transportErrorOf([&] { Discovery::seal(DiscoveryMessage::ping(kTransaction), peerPublic, Bytes(31, 1)); }),
              TCode::invalidKey);
    EXPECT_EQ(transportErrorOf([&] { Discovery::seal(DiscoveryMessage::ping(Bytes(3, 0)), peerPublic, ownPrivate); }),
              TCode::malformedPacket);
    EXPECT_EQ(transportErrorOf([&] { Discovery::seal(DiscoveryMessage::ping(kTransaction), Bytes(31, 1), ownPrivate); }),
              TCode::invalidKey);
    // A peer key of the right length passes the length check and is refused by the cryptography
    // below it, so the exception is a FernhopCrypto::Error rather than a TransportError.
    EXPECT_EQ(codeOf<FernhopCrypto::Error>(
                  [&] { Discovery::seal(DiscoveryMessage::ping(kTransaction), Bytes(32, 0), ownPrivate); }),
              FernhopCrypto::Error::Code::invalidKey);
}

TEST_F(DiscoveryPacketTest, ASenderThatKeepsItsPublicKeySealsTheSamePacketWithoutDerivingIt) {
    const DiscoveryMessage message = DiscoveryMessage::pong(kTransaction, DiscoveryEndpoint::parse("192.0.2.1:41641"));
    // The fixture has already derived its public keys, so the counter is read after that and must
    // not move during the seal.
    const std::size_t before = crypto::x25519PublicKeysDerived();
    const Bytes packet = Discovery::seal(message, peerPublic, ownPrivate, ownPublic);
    EXPECT_EQ(crypto::x25519PublicKeysDerived(), before);
    // Only the sizes can be compared, since each packet has its own random nonce.
    EXPECT_EQ(packet.size(), Discovery::seal(message, peerPublic, ownPrivate).size());
    const Discovery::Opened opened = Discovery::open(packet, peerPrivate);
    EXPECT_EQ(opened.sender, ownPublic);
    EXPECT_EQ(opened.message, message);

    // The deriving form's refusals, in its order, and an own key of another length.
    struct Case {
        const char* name;
        DiscoveryMessage message;
        Bytes peerKey, privateKey, ownKey;
        TCode code;
    };
    // Some cases are wrong in two ways, to pin the order of the checks: a short private or own key
    // wins over the bad transaction, and the bad transaction wins over the short peer key.
    const Case cases[] = {
        {"short private key", DiscoveryMessage::ping(Bytes(3, 0)), peerPublic, Bytes(31, 1), ownPublic, TCode::invalidKey},
        {"short own key", DiscoveryMessage::ping(Bytes(3, 0)), peerPublic, ownPrivate, Bytes(31, 1), TCode::invalidKey},
        {"bad message", DiscoveryMessage::ping(Bytes(3, 0)), Bytes(31, 1), ownPrivate, ownPublic, TCode::malformedPacket},
        {"short peer key", DiscoveryMessage::ping(kTransaction), Bytes(31, 1), ownPrivate, ownPublic, TCode::invalidKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transportErrorOf([&] { Discovery::seal(c.message, c.peerKey, c.privateKey, c.ownKey); }), c.code);
    }
    EXPECT_EQ(codeOf<FernhopCrypto::Error>(
                  [&] { Discovery::seal(DiscoveryMessage::ping(kTransaction), Bytes(32, 0), ownPrivate, ownPublic); }),
              FernhopCrypto::Error::Code::invalidKey);
}

TEST(DiscoveryMagic, PrefixRecognition) {
    const Bytes magic(Discovery::magic.begin(), Discovery::magic.end());
    EXPECT_EQ(std::string(magic.begin(), magic.begin() + 2), "KZ");
    // The prefix alone is enough for isMessage(), so a true answer does not promise a packet that
    // open() or sender() will accept.
    EXPECT_TRUE(Discovery::isMessage(magic));
    EXPECT_FALSE(Discovery::isMessage(Bytes(magic.begin(), magic.begin() + 5)));
    EXPECT_FALSE(Discovery::isMessage({}));
    EXPECT_FALSE(Discovery::sender(magic).has_value());
}

TEST(TransportErrorTest, EqualityByCaseAndText) {
    EXPECT_EQ(TransportError(TransportErrorCode::connectionFailed, "DERP send queue is full"),
              TransportError(TransportErrorCode::connectionFailed, "DERP send queue is full"));
    // The same code with different texts is unequal, so comparing whole errors is stricter than
    // comparing codes.
    EXPECT_FALSE(TransportError(TransportErrorCode::connectionFailed, "a") == TransportError(TransportErrorCode::connectionFailed, "b"));
    EXPECT_EQ(TransportError(TCode::closed), TransportError(TCode::closed));
    EXPECT_FALSE(TransportError(TCode::closed) == TransportError(TCode::timeout));
    // Pins the numeric value, so adding or moving an enumerator ahead of this one shows up here.
    EXPECT_EQ(static_cast<int>(TCode::invalidEndpoint), 8);
}

}  // namespace
}  // namespace velthor::fernhop
