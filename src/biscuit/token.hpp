#pragma once
// Biscuit v3 tokens carrying facts only: build with a P-256 root key, parse and
// verify with a P-256 or Ed25519 root key, append a third-party block signed by
// an external P-256 key, seal, serialize.
//
// A token is immutable and cheap to copy (its state is shared). It keeps its
// serialized bytes exactly as built or received: serialize() returns them and
// tokenDigest() hashes them; a received token is never re-encoded, and blocks
// carried into an appended or sealed token are copied byte for byte.
//
// Every failure is a BiscuitError with its code.
//
// Realm tokens carry secrets as fact terms (vault item values, SSH private
// keys), so every copy of token content this layer makes is wiped when it is
// released: the token's bytes, its blocks and facts, the encoded blocks and
// signing payloads of build/appendThirdParty/seal, and the encoder's buffers.
// Values handed to the caller (serialize(), copies of facts) are the caller's
// to wipe; Term and TokenBlock copies wipe themselves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "biscuit/error.hpp"
#include "biscuit/keys.hpp"
#include "biscuit/term.hpp"
#include "crypto/hash.hpp"
#include "crypto/p256.hpp"

namespace velthor::biscuit {

// What one block of a token holds, with its strings resolved.
struct TokenBlockContent {
    std::vector<std::string> symbols;    // the block's own symbol list
    std::optional<std::string> context;  // absent when the block has none
    std::uint32_t version = 0;           // datalog version (Block.version)
    std::vector<Fact> facts;
    std::size_t ruleCount = 0;
    std::size_t checkCount = 0;
    std::size_t scopeCount = 0;
    std::size_t publicKeyCount = 0;
    std::optional<PublicKey> externalKey;  // the key of the external signature, if any

    bool hasRules() const noexcept { return ruleCount > 0; }
    bool hasChecks() const noexcept { return checkCount > 0; }
    bool hasScopes() const noexcept { return scopeCount > 0; }
    bool hasPublicKeys() const noexcept { return publicKeyCount > 0; }
};

// A block's content that overwrites its symbols (string terms are symbols)
// and context when destroyed or assigned over; its facts' terms wipe
// themselves.
struct TokenBlock : TokenBlockContent {
    TokenBlock() = default;
    TokenBlock(const TokenBlock&) = default;
    TokenBlock(TokenBlock&&) noexcept = default;
    TokenBlock& operator=(const TokenBlock& other);
    TokenBlock& operator=(TokenBlock&& other) noexcept;
    ~TokenBlock();

private:
    void wipe() noexcept;
};

// The most blocks (authority included) a token may have. Checked on the
// outer message, before any signature is verified, so that a large token with
// many blocks costs no signature checks: refused as malformedProto, the error
// of any token whose encoding this layer does not take. Realm tokens hold one
// block (a credential) or two (a message); the public sample tokens hold up to
// five. 16 leaves room above both while bounding verification at 16 block and
// 15 external signatures.
inline constexpr std::size_t maximumTokenBlocks = 16;

class Token {
public:
    // Blocks in order; block 0 is the authority block.
    std::size_t blockCount() const noexcept;
    const TokenBlock& block(std::size_t index) const;
    std::span<const TokenBlock> blocks() const noexcept;

    bool sealed() const noexcept;
    bool hasRootKeyId() const noexcept;

    // The serialized token, valid while this token (or a copy) lives.
    std::span<const std::uint8_t> bytes() const noexcept;

    struct State;

private:
    explicit Token(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    friend struct TokenAccess;

    std::shared_ptr<const State> state_;
};

// A token with one facts-only authority block (Block.version 3) signed by the
// root key with payload v1, a fresh secp256r1 next key and its secret as proof.
// Texts must be UTF-8 (invalidSymbol); terms other than text, integer, bytes and
// boolean cannot be written (invalidTerm).
Token build(std::span<const Fact> facts, const crypto::P256PrivateKey& rootPrivateKey);

// Parses and verifies: the authority signature by the root key, the chain of
// block signatures (payload v1, or v0 for first-party blocks without a
// signature version), external signatures (v1 only), the proof (unsealed: the
// next secret belongs to the last next key; sealed: the final signature), the
// datalog versions (3..6; 5 or more for third-party blocks) and the symbol
// tables. Next keys may be secp256r1 or Ed25519. More than maximumTokenBlocks
// blocks is malformedProto, before any of these checks.
Token parseAndVerify(std::span<const std::uint8_t> bytes, const RootPublicKey& rootPublicKey);

// Appends a facts-only third-party block (Block.version 5, own symbol table)
// with an external signature v1 by `externalPrivateKey` over the block and the
// previous signature, signs it with the token's next secret (payload v1) and
// gives it a fresh secp256r1 next key. Refused on a sealed token (sealedToken),
// when the token's next key is not secp256r1 (unsupportedAlgorithm) and when
// it already holds maximumTokenBlocks blocks (malformedProto).
Token appendThirdParty(const Token& token, std::span<const Fact> facts,
                       const crypto::P256PrivateKey& externalPrivateKey);

// Replaces the next secret by the final signature. Refused on a sealed token.
Token seal(const Token& token);

// A plain copy of the token's bytes, which include its facts and, for an
// unsealed token, its next secret. A caller that holds it past its immediate
// use moves it into a SecretBytes (SecretBytes::adopt wipes the source).
Bytes serialize(const Token& token);

// SHA-256 of the token's serialized bytes.
crypto::Sha256Digest tokenDigest(const Token& token);

}  // namespace velthor::biscuit
