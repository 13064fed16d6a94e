#pragma once
// Strict proto2 codec for the messages of a Biscuit token, written by hand.
//
// Decoding never copies: byte, string and nested-message fields are views into
// the input, which must outlive the decoded value. The decoder rejects, with
// BiscuitError(malformedProto): truncated input, varints longer than 10 bytes or
// past 64 bits, values too large for a uint32 field, field number 0, unknown
// fields, wire types that do not match the field, a singular field written twice,
// missing required fields, strings that are not UTF-8, algorithm values other
// than Ed25519 (0) and secp256r1 (1), a oneof (Proof, Term) with no member or
// more than one, and booleans other than 0 or 1.
//
// Rules, checks and scopes of a Block are only checked to be well-delimited
// length fields and kept as opaque views: the layer reports their presence and
// count and never interprets them.
//
// The encoder writes fields in ascending field order, leaves absent optionals
// out and never writes Biscuit.rootKeyId or Block.context. It builds messages
// in buffers that wipe themselves (a block's terms may be secrets); what an
// encode() returns is a plain copy for the caller to wipe.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "biscuit/term.hpp"

namespace velthor::biscuit::proto {

using ByteView = std::span<const std::uint8_t>;

// The signature algorithms of the wire format, with their enum values.
enum class Algorithm : std::int32_t {
    ed25519 = 0,
    secp256r1 = 1,
};

struct PublicKey {
    Algorithm algorithm = Algorithm::ed25519;
    ByteView key;
};

struct ExternalSignature {
    ByteView signature;
    PublicKey publicKey;
};

struct SignedBlock {
    ByteView block;
    PublicKey nextKey;
    ByteView signature;
    std::optional<ExternalSignature> externalSignature;
    std::optional<std::uint32_t> version;
    // Decoder: the exact bytes of this message as received. Encoder (inside a
    // Biscuit): when non-empty, written verbatim instead of the fields above, so
    // that a received block is carried on byte for byte.
    ByteView encoded;
};

enum class ProofKind : std::uint8_t {
    nextSecret = 1,
    finalSignature = 2,
};

struct Proof {
    ProofKind kind = ProofKind::nextSecret;
    ByteView value;
};

struct Biscuit {
    std::optional<std::uint32_t> rootKeyId;
    SignedBlock authority;
    std::vector<SignedBlock> blocks;
    Proof proof;
};

// One term as written: `number` holds the variable, the integer (two's
// complement), the string's symbol index, the date or the boolean (0/1);
// `bytes` holds a byte string or the nested message of a set, null, array or map.
struct Term {
    TermKind kind = TermKind::null;
    std::uint64_t number = 0;
    ByteView bytes;
};

// Fact{1 predicate: Predicate{1 name, 2 terms*}}, flattened.
struct Fact {
    std::uint64_t name = 0;
    std::vector<Term> terms;
};

struct Block {
    std::vector<std::string_view> symbols;
    std::optional<std::string_view> context;
    std::optional<std::uint32_t> version;
    std::vector<Fact> facts;
    std::vector<ByteView> rules;
    std::vector<ByteView> checks;
    std::vector<ByteView> scopes;
    std::vector<PublicKey> publicKeys;
};

Biscuit decodeBiscuit(ByteView bytes);
SignedBlock decodeSignedBlock(ByteView bytes);
ExternalSignature decodeExternalSignature(ByteView bytes);
PublicKey decodePublicKey(ByteView bytes);
Proof decodeProof(ByteView bytes);
Block decodeBlock(ByteView bytes);
Fact decodeFact(ByteView bytes);
Term decodeTerm(ByteView bytes);

Bytes encode(const PublicKey& key);
Bytes encode(const ExternalSignature& signature);
Bytes encode(const SignedBlock& block);
// The output buffer is sized exactly before the proof is written, so a next
// secret is never left behind in a reallocated buffer.
Bytes encode(const Biscuit& token);
Bytes encode(const Block& block);


}  // namespace velthor::biscuit::proto
