// Strictness and round trips of the hand-written proto2 codec.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "biscuit/error.hpp"
#include "biscuit/proto.hpp"

namespace velthor::biscuit::proto {
namespace {

// Feeds spaced hex strings and filled-in structs to the codec and checks what comes out. The
// rejection test runs a table of bad inputs through decoders wrapped to one call shape and expects
// the same error code from each. The acceptance test decodes limit values and unordered fields,
// and the encoding tests build a struct, encode it and decode the result. Decoded values are
// views, so a test that reads their bytes keeps the input buffer in a named variable until its
// last check.
Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

using Decoder = std::function<void(ByteView)>;

// The wrappers drop the decoded value, since a rejection case cares only whether the call throws.
// This lets functions with different return types share one table column.
const Decoder publicKey = [](ByteView b) { decodePublicKey(b); };
const Decoder block = [](ByteView b) { decodeBlock(b); };
const Decoder term = [](ByteView b) { decodeTerm(b); };
const Decoder proof = [](ByteView b) { decodeProof(b); };
const Decoder fact = [](ByteView b) { decodeFact(b); };
const Decoder signedBlock = [](ByteView b) { decodeSignedBlock(b); };
const Decoder biscuit = [](ByteView b) { decodeBiscuit(b); };

struct Case {
    const char* name;
    Decoder decode;
    const char* bytes;
};

TEST(ProtoDecode, RejectsMalformedInput) {
    // Each input aims at one rule. In "10 ff ff ff ff ff ff ff ff ff 02" the tag 0x10 means field
    // 2 as a varint; nine bytes supply 63 bits, so the tenth may add only bit 63, and its 02 would
    // set bit 64. In "18 80 80 80 80 10" the last byte gives 0x10 << 28 = 2^32, one more than a
    // uint32 holds. The nested cases keep their lengths consistent: "12 0a" announces the ten
    // bytes of a signed block, so the fault lies in the token around it.
    const Case cases[] = {
        {"truncated varint", publicKey, "08"},
        {"varint continues past end", publicKey, "08 81"},
        {"11-byte varint", term, "10 80 80 80 80 80 80 80 80 80 80 01"},
        {"10-byte varint beyond 64 bits", term, "10 ff ff ff ff ff ff ff ff ff 02"},
        {"duplicate singular field", publicKey, "08 01 08 01 12 00"},
        {"duplicate block version", block, "18 03 18 03"},
        {"duplicate context", block, "12 00 12 00"},
        {"duplicate predicate name", fact, "0a 04 08 01 08 01"},
        {"unknown field", publicKey, "08 01 12 00 18 00"},
        {"unknown block field", block, "48 00"},
        {"unknown term field", term, "58 00"},
        {"wrong wire type (len for varint)", publicKey, "0a 00 12 00"},
        {"wrong wire type (varint for bytes)", publicKey, "08 01 10 00"},
        {"wrong wire type (fixed64)", block, "19 00 00 00 00 00 00 00 00"},
        {"group wire type", block, "0b"},
        {"field number 0", block, "02 00"},
        {"length past end", publicKey, "08 01 12 05 aa"},
        {"missing required key", publicKey, "08 01"},
        {"missing required algorithm", publicKey, "12 00"},
        {"unknown algorithm enum", publicKey, "08 02 12 00"},
        {"negative algorithm enum", publicKey, "08 ff ff ff ff ff ff ff ff ff 01 12 00"},
        {"bad UTF-8 symbol", block, "0a 01 ff"},
        {"overlong UTF-8 symbol", block, "0a 02 c0 80"},
        {"surrogate in symbol", block, "0a 03 ed a0 80"},
        {"truncated UTF-8 symbol", block, "0a 02 e2 82"},
        {"bad UTF-8 context", block, "12 01 80"},
        {"uint32 version out of range", block, "18 80 80 80 80 10"},
        {"uint32 variable out of range", term, "08 80 80 80 80 10"},
        {"boolean 2", term, "30 02"},
        {"null with content", term, "42 02 08 00"},
        {"term with two members", term, "10 01 30 01"},
        {"empty term", term, ""},
        {"fact without predicate", fact, ""},
        {"predicate without name", fact, "0a 02 12 00"},
        {"proof with both members", proof, "0a 00 12 00"},
        {"empty proof", proof, ""},
        {"signed block without signature", signedBlock, "0a 00 12 04 08 01 12 00"},
        {"signed block with bad next key", signedBlock, "0a 00 12 02 08 05 1a 00"},
        {"biscuit without proof", biscuit, "12 0a 0a 00 12 04 08 01 12 00 1a 00"},
        {"biscuit with two authorities", biscuit,
         "12 0a 0a 00 12 04 08 01 12 00 1a 00 12 0a 0a 00 12 04 08 01 12 00 1a 00 22 02 0a 00"},
        {"biscuit with two root key ids", biscuit, "08 01 08 01 12 0a 0a 00 12 04 08 01 12 00 1a 00 22 02 0a 00"},
    };
    for (const auto& c : cases) {
        // Puts the case name in the failure message, as the checks below run on the same lines for
        // the whole table.
        SCOPED_TRACE(c.name);
        const Bytes bytes = hex(c.bytes);
        try {
            c.decode(bytes);
            // Reached only when decoding returned normally. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const BiscuitError& error) {
            EXPECT_EQ(error.code(), BiscuitErrorCode::malformedProto);
        }
    }
}

TEST(ProtoDecode, AcceptsWellFormedEdgeValues) {
    // A 10-byte varint carrying -1, the largest symbol index, UTF-8 above the BMP.
    EXPECT_EQ(decodeTerm(hex("10 ff ff ff ff ff ff ff ff ff 01")).number, ~std::uint64_t{0});
    // The temporary buffer lasts until the end of the full expression, and `kind` is a plain
    // value, so no view is read after the bytes are gone.
    EXPECT_EQ(decodeTerm(hex("18 ff ff ff ff ff ff ff ff ff 01")).kind, TermKind::string);
    // Tag 0x42 is field 8 with a length, here 0: a null term is valid only with an empty message,
    // the counterpart of "null with content" above.
    EXPECT_EQ(decodeTerm(hex("42 00")).kind, TermKind::null);
    // Holds a four-byte symbol, an empty symbol and a version. The buffer is named because the
    // symbols below point into it.
    const Bytes blockBytes = hex("0a 04 f0 9f 98 81 0a 00 18 ff ff ff ff 0f");
    const Block b = decodeBlock(blockBytes);
    ASSERT_EQ(b.symbols.size(), 2u);
    EXPECT_EQ(b.symbols[0], "\xf0\x9f\x98\x81");
    EXPECT_EQ(b.symbols[1], "");
    // The largest uint32 passes: four ff bytes give 28 one bits, and 0x0f << 28 fills the top
    // four.
    EXPECT_EQ(b.version, 0xffffffffu);
    // Fields in any order, repeated fields interleaved.
    const Bytes tokenBytes = hex(
        "22 02 12 00 1a 0a 0a 00 12 04 08 01 12 00 1a 00 12 0a 0a 00 12 04 08 01 12 00 1a 00 08 07");
    const Biscuit t = decodeBiscuit(tokenBytes);
    EXPECT_EQ(t.rootKeyId, 7u);
    // The proof came first on the wire as "22 02 12 00"; its inner tag 0x12 is field 2, which
    // selects the final signature, and an empty value is still a present member.
    EXPECT_EQ(t.proof.kind, ProofKind::finalSignature);
    EXPECT_EQ(t.blocks.size(), 1u);
}

TEST(ProtoEncode, BlockRoundTripsInAscendingFieldOrder) {
    // The structs hold views, so these buffers must stay alive until encode() has read them.
    const Bytes bytesTerm = {0x00, 0xff};
    const Bytes opaque = {0x08, 0x01};
    const Bytes key(33, 0x02);
    Block in;
    in.symbols = {"alpha", "beta"};
    // Set on purpose, so that its absence after decoding shows that the encoder dropped it.
    in.context = "never written";
    in.version = 3;
    // Covers six term kinds in one fact. The integer is -1 in two's complement, which needs the
    // full ten varint bytes.
    in.facts.push_back(Fact{1024, {Term{TermKind::string, 1025, {}}, Term{TermKind::integer, ~std::uint64_t{0}, {}},
                                    Term{TermKind::bytes, 0, bytesTerm}, Term{TermKind::boolean, 1, {}},
                                    Term{TermKind::date, 1700000000, {}}, Term{TermKind::null, 0, {}}}});
    in.rules.push_back(opaque);
    in.checks.push_back(opaque);
    in.scopes.push_back(opaque);
    in.publicKeys.push_back(PublicKey{Algorithm::secp256r1, key});
    // `out` points into this buffer, and the walk at the end reads it again, so it must outlive
    // both.
    const Bytes encoded = encode(in);

    const Block out = decodeBlock(encoded);
    EXPECT_EQ(out.symbols, in.symbols);
    EXPECT_FALSE(out.context.has_value());
    EXPECT_EQ(out.version, 3u);
    ASSERT_EQ(out.facts.size(), 1u);
    ASSERT_EQ(out.facts[0].terms.size(), 6u);
    EXPECT_EQ(out.facts[0].name, 1024u);
    EXPECT_EQ(out.facts[0].terms[1].number, ~std::uint64_t{0});
    EXPECT_TRUE(std::ranges::equal(out.facts[0].terms[2].bytes, bytesTerm));
    EXPECT_EQ(out.facts[0].terms[4].kind, TermKind::date);
    EXPECT_EQ(out.facts[0].terms[5].kind, TermKind::null);
    // The payload 08 01 is opaque to the codec, so only the number of entries is compared for
    // rules, checks and scopes.
    EXPECT_EQ(out.rules.size(), 1u);
    EXPECT_EQ(out.checks.size(), 1u);
    EXPECT_EQ(out.scopes.size(), 1u);
    ASSERT_EQ(out.publicKeys.size(), 1u);
    EXPECT_EQ(out.publicKeys[0].algorithm, Algorithm::secp256r1);

    // Top-level tags appear in ascending field order.
    std::uint32_t lastField = 0;
    // Walks the raw bytes without the decoder, which accepts fields in any order and so could not
    // reveal a wrong one. There are no bounds checks here; the walk relies on decodeBlock having
    // accepted the same bytes above.
    std::size_t pos = 0;
    while (pos < encoded.size()) {
        // One byte holds the whole tag for field numbers up to 15: 0x0a >> 3 is field 1, and its
        // low three bits give wire type 2.
        const std::uint32_t field = encoded[pos] >> 3;
        // Equality is allowed because a repeated field writes its tag once per entry, as the two
        // symbols do.
        EXPECT_GE(field, lastField);
        lastField = field;
        const std::uint8_t type = encoded[pos] & 7;
        ++pos;
        std::uint64_t value = 0;
        // Varints carry seven bits per byte, lowest group first, and end at a byte with a clear
        // high bit: 90 03 gives 0x10 + (3 << 7) = 400.
        for (int shift = 0;; shift += 7) {
            value |= static_cast<std::uint64_t>(encoded[pos] & 0x7f) << shift;
            if ((encoded[pos++] & 0x80) == 0) break;
        }
        // For wire type 2 the value is a payload length to skip; for a varint it was the field's
        // content and is already consumed.
        if (type == 2) pos += value;
    }
}

TEST(ProtoEncode, BiscuitOmitsRootKeyIdAndCarriesEncodedBlocksVerbatim) {
    const Bytes key(32, 0x11);
    const Bytes data = {0x18, 0x03};
    const Bytes signature(64, 0x22);
    const Bytes secret(32, 0x33);
    Biscuit token;
    // Given a value so that the missing id after decoding comes from the encoder, not from an
    // unset field.
    token.rootKeyId = 9;
    token.authority.block = data;
    token.authority.nextKey = PublicKey{Algorithm::ed25519, key};
    token.authority.signature = signature;
    token.authority.version = 1;
    token.proof = Proof{ProofKind::nextSecret, secret};
    const Bytes encoded = encode(token);
    const Biscuit decoded = decodeBiscuit(encoded);
    EXPECT_FALSE(decoded.rootKeyId.has_value());
    EXPECT_EQ(decoded.authority.version, 1u);
    EXPECT_TRUE(std::ranges::equal(decoded.proof.value, secret));

    // A block with `encoded` set is copied as is, even when it is written in a
    // form the encoder would not produce (version before block).
    const Bytes odd = hex("28 01 0a 02 18 03 12 24 08 00 12 20" + std::string(64, '1') + " 1a 01 00");
    Biscuit carried;
    // Decoding sets `encoded` to all of `odd`, and encode() then prefers those bytes to the
    // separate fields. Rebuilding from the fields would move the version behind the block and
    // change the bytes.
    carried.authority = decodeSignedBlock(odd);
    carried.proof = Proof{ProofKind::finalSignature, signature};
    const Bytes again = encode(carried);
    EXPECT_TRUE(std::ranges::equal(decodeBiscuit(again).authority.encoded, odd));
}

}  // namespace
}  // namespace velthor::biscuit::proto
