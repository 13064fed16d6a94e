#include "biscuit/token.hpp"

#include <algorithm>
#include <bit>

#include "base/utf8.hpp"
#include "biscuit/proto.hpp"
#include "biscuit/signature.hpp"
#include "biscuit/symbols.hpp"
#include "biscuit/wiping.hpp"
#include "crypto/error.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::biscuit {

using proto::ByteView;
using base::SecretBytes;

struct Token::State {
    SecretBytes bytes;   // the serialized token; holds the next secret of an unsealed token
    proto::Biscuit wire;  // views into `bytes`
    std::vector<TokenBlock> blocks;
    // The next secret of an unsealed token as a secp256r1 key, when this layer
    // has already made it (the proof check of a parse, or the key generated
    // for the last block): the next append or seal signs with it instead of
    // making it again from the secret.
    std::optional<crypto::P256PrivateKey> proofKey;
};

struct TokenAccess {
    static Token make(std::shared_ptr<const Token::State> state) { return Token(std::move(state)); }
    static const Token::State& state(const Token& token) { return *token.state_; }
};

namespace {

constexpr std::uint32_t kAuthorityVersion = 3;
constexpr std::uint32_t kThirdPartyVersion = 5;
constexpr std::uint32_t kMinVersion = 3;
constexpr std::uint32_t kMaxVersion = 6;
constexpr std::uint32_t kSignatureVersion = 1;

[[noreturn]] void fail(BiscuitErrorCode code) { throw BiscuitError(code); }

// Takes a plain buffer of token content (an encoded block, a signing payload)
// into one that wipes itself; the plain one is wiped on the way.
SecretBytes wiped(Bytes plain) { return SecretBytes::adopt(plain); }

// ---- reading ----

std::vector<const proto::SignedBlock*> chain(const proto::Biscuit& wire) {
    std::vector<const proto::SignedBlock*> out;
    out.reserve(1 + wire.blocks.size());
    out.push_back(&wire.authority);
    for (const auto& block : wire.blocks) out.push_back(&block);
    return out;
}

Term readTerm(const proto::Term& term, const SymbolTable& table) {
    switch (term.kind) {
        case TermKind::string: return Term::text(std::string(table.resolve(term.number)));
        case TermKind::integer: return Term::integer(std::bit_cast<std::int64_t>(term.number));
        case TermKind::bytes: return Term::bytes(Bytes(term.bytes.begin(), term.bytes.end()));
        case TermKind::boolean: return Term::boolean(term.number != 0);
        default: return Term::other(OtherTerm{term.kind, term.number, Bytes(term.bytes.begin(), term.bytes.end())});
    }
}

PublicKey ownedKey(const proto::PublicKey& key) { return PublicKey{key.algorithm, Bytes(key.key.begin(), key.key.end())}; }

// Decodes one block, checks its version and symbol table, resolves its facts
// with `shared`, the table of the chain's blocks so far (an externally signed
// block has a table of its own).
TokenBlock readBlock(const proto::SignedBlock& signedBlock, SymbolTable& shared) {
    const proto::Block block = proto::decodeBlock(signedBlock.block);
    const bool external = signedBlock.externalSignature.has_value();
    const std::uint32_t version = block.version.value_or(0);
    if (version < kMinVersion || version > kMaxVersion || (external && version < kThirdPartyVersion)) {
        fail(BiscuitErrorCode::unsupportedVersion);
    }
    for (const auto& key : block.publicKeys) detail::checkKeyForm(key);

    SymbolTable isolated;
    SymbolTable& table = external ? isolated : shared;
    table.extend(block.symbols);

    // Built in place: a string moved from keeps short texts inline.
    TokenBlock view;
    view.symbols.assign(block.symbols.begin(), block.symbols.end());
    if (block.context) view.context.emplace(*block.context);
    view.version = version;
    view.facts.reserve(block.facts.size());
    for (const auto& fact : block.facts) {
        Fact& resolved = view.facts.emplace_back();
        resolved.name = table.resolve(fact.name);
        resolved.terms.reserve(fact.terms.size());
        for (const auto& term : fact.terms) resolved.terms.push_back(readTerm(term, table));
    }
    view.ruleCount = block.rules.size();
    view.checkCount = block.checks.size();
    view.scopeCount = block.scopes.size();
    view.publicKeyCount = block.publicKeys.size();
    if (external) view.externalKey = ownedKey(signedBlock.externalSignature->publicKey);
    return view;
}

// Decodes every block, checks versions and symbol tables, resolves the facts.
std::vector<TokenBlock> readBlocks(const proto::Biscuit& wire) {
    const auto blocks = chain(wire);
    std::vector<TokenBlock> out;
    out.reserve(blocks.size());
    SymbolTable shared;
    for (const proto::SignedBlock* signedBlock : blocks) out.push_back(readBlock(*signedBlock, shared));
    return out;
}

// Checks every signature of the chain and the proof; answers with the next
// secret of an unsealed token made into its secp256r1 key (none for Ed25519).
std::optional<crypto::P256PrivateKey> verifyChain(const proto::Biscuit& wire, const RootPublicKey& root) {
    std::optional<detail::VerifyingKey> current = detail::VerifyingKey::fromRoot(root);
    const proto::PublicKey* pendingKey = nullptr;  // decoded only when a signature needs it
    std::optional<ByteView> previousSignature;
    const auto blocks = chain(wire);
    for (const proto::SignedBlock* block : blocks) {
        if (pendingKey != nullptr) current = detail::VerifyingKey::fromWire(*pendingKey);
        detail::checkKeyForm(block->nextKey);

        SecretBytes payload;
        if (const auto& external = block->externalSignature) {
            // The authority block is signed by the root key alone.
            if (!previousSignature) fail(BiscuitErrorCode::invalidSignature);
            if (block->version != kSignatureVersion) fail(BiscuitErrorCode::unsupportedVersion);
            const auto externalKey = detail::VerifyingKey::fromWire(external->publicKey);
            if (!externalKey.verify(wiped(detail::externalPayloadV1(block->block, *previousSignature)),
                                    external->signature)) {
                fail(BiscuitErrorCode::invalidSignature);
            }
            payload = wiped(detail::blockPayloadV1(block->block, block->nextKey, previousSignature, external->signature));
        } else {
            switch (block->version.value_or(0)) {
                case 0: payload = wiped(detail::blockPayloadV0(block->block, block->nextKey, std::nullopt)); break;
                case kSignatureVersion:
                    payload =
                        wiped(detail::blockPayloadV1(block->block, block->nextKey, previousSignature, std::nullopt));
                    break;
                default: fail(BiscuitErrorCode::unsupportedVersion);
            }
        }
        if (!current->verify(payload, block->signature)) fail(BiscuitErrorCode::invalidSignature);
        pendingKey = &block->nextKey;
        previousSignature = block->signature;
    }

    const proto::SignedBlock& last = *blocks.back();
    if (wire.proof.kind == proto::ProofKind::nextSecret) {
        if (last.nextKey.algorithm == Algorithm::secp256r1) {
            std::optional<crypto::P256PrivateKey> key = detail::p256SecretForKey(wire.proof.value, last.nextKey);
            if (!key) fail(BiscuitErrorCode::invalidProof);
            return key;
        }
        if (!detail::secretMatchesKey(wire.proof.value, last.nextKey)) fail(BiscuitErrorCode::invalidProof);
    } else {
        const auto nextKey = detail::VerifyingKey::fromWire(last.nextKey);
        if (!nextKey.verify(wiped(detail::sealPayload(last.block, last.nextKey, last.signature)), wire.proof.value)) {
            fail(BiscuitErrorCode::invalidSignature);
        }
    }
    return std::nullopt;
}

void requireBlockCount(std::size_t blocks) {
    if (blocks > maximumTokenBlocks) throw BiscuitError(BiscuitErrorCode::malformedProto, "too many blocks");
}

std::shared_ptr<Token::State> decodeOuter(SecretBytes bytes) {
    auto state = std::make_shared<Token::State>();
    state->bytes = std::move(bytes);
    state->wire = proto::decodeBiscuit(state->bytes.span());
    requireBlockCount(1 + state->wire.blocks.size());
    return state;
}

// A token this layer has just written: decoded and read, not verified again.
// `proofKey` is the key of its next secret, none for a sealed token. `carried`
// are the blocks, as read, of the token it was made from, whose bytes it
// carries unchanged: they are taken as they are, and only the blocks after
// them are read, each externally signed one with its own symbol table; a
// block after them that would need theirs makes the whole token be read.
Token ownToken(Bytes& encoded, std::optional<crypto::P256PrivateKey> proofKey,
               const std::vector<TokenBlock>* carried = nullptr) {
    auto state = decodeOuter(SecretBytes::adopt(encoded));
    const auto blocks = chain(state->wire);
    const bool appendedAreExternal =
        carried != nullptr && carried->size() <= blocks.size() &&
        std::all_of(blocks.begin() + static_cast<std::ptrdiff_t>(carried->size()), blocks.end(),
                    [](const proto::SignedBlock* block) { return block->externalSignature.has_value(); });
    if (appendedAreExternal && !carried->empty()) {
        state->blocks.reserve(blocks.size());
        state->blocks.assign(carried->begin(), carried->end());
        SymbolTable unused;  // an external block resolves with its own table
        for (std::size_t i = carried->size(); i < blocks.size(); ++i) {
            state->blocks.push_back(readBlock(*blocks[i], unused));
        }
    } else {
        state->blocks = readBlocks(state->wire);
    }
    state->proofKey = std::move(proofKey);
    return TokenAccess::make(std::move(state));
}

// ---- writing ----

// A block's wire form; views point into `facts` and `interner`.
struct BlockDraft {
    SymbolInterner interner;
    proto::Block block;
};

void draftBlock(std::span<const Fact> facts, std::uint32_t version, BlockDraft& draft) {
    auto intern = [&](const std::string& text) {
        if (!base::isValidUtf8(text)) fail(BiscuitErrorCode::invalidSymbol);
        return draft.interner.intern(text);
    };
    draft.block.version = version;
    draft.block.facts.reserve(facts.size());
    for (const auto& fact : facts) {
        proto::Fact wire;
        wire.name = intern(fact.name);
        wire.terms.reserve(fact.terms.size());
        for (const auto& term : fact.terms) {
            proto::Term out;
            out.kind = term.kind();
            if (const auto* text = term.asText()) {
                out.number = intern(*text);
            } else if (const auto* number = term.asInteger()) {
                out.number = std::bit_cast<std::uint64_t>(*number);
            } else if (const auto* data = term.asBytes()) {
                out.bytes = *data;
            } else if (const auto* flag = term.asBool()) {
                out.number = *flag ? 1 : 0;
            } else {
                fail(BiscuitErrorCode::invalidTerm);
            }
            wire.terms.push_back(out);
        }
        draft.block.facts.push_back(std::move(wire));
    }
    // The interner's strings no longer move once every fact is drafted.
    for (const auto& symbol : draft.interner.symbols()) draft.block.symbols.push_back(symbol);
}

proto::PublicKey wireKey(const std::array<std::uint8_t, 33>& compressed) {
    return proto::PublicKey{Algorithm::secp256r1, compressed};
}

// The private key of an unsealed token's next secret, for signing.
crypto::P256PrivateKey nextSigningKey(const Token::State& state) {
    if (state.wire.proof.kind != proto::ProofKind::nextSecret) fail(BiscuitErrorCode::sealedToken);
    const proto::SignedBlock& last = state.wire.blocks.empty() ? state.wire.authority : state.wire.blocks.back();
    if (last.nextKey.algorithm != Algorithm::secp256r1) fail(BiscuitErrorCode::unsupportedAlgorithm);
    if (state.proofKey) return *state.proofKey;
    try {
        return crypto::P256PrivateKey::fromRaw(state.wire.proof.value);
    } catch (const crypto::CryptoError&) {
        fail(BiscuitErrorCode::invalidKey);
    }
}

// The token's blocks carried on verbatim (the root key id is not written).
proto::Biscuit carriedBlocks(const Token::State& state) {
    proto::Biscuit out;
    out.authority = state.wire.authority;
    out.blocks = state.wire.blocks;
    return out;
}

}  // namespace

TokenBlock& TokenBlock::operator=(const TokenBlock& other) {
    if (this != &other) {
        wipe();
        TokenBlockContent::operator=(other);
    }
    return *this;
}

TokenBlock& TokenBlock::operator=(TokenBlock&& other) noexcept {
    if (this != &other) {
        wipe();
        TokenBlockContent::operator=(std::move(other));
    }
    return *this;
}

TokenBlock::~TokenBlock() { wipe(); }

void TokenBlock::wipe() noexcept {
    for (std::string& symbol : symbols) base::secureWipe(symbol);
    if (context) base::secureWipe(*context);
}

std::size_t Token::blockCount() const noexcept { return state_->blocks.size(); }

const TokenBlock& Token::block(std::size_t index) const { return state_->blocks.at(index); }

std::span<const TokenBlock> Token::blocks() const noexcept { return state_->blocks; }

bool Token::sealed() const noexcept { return state_->wire.proof.kind == proto::ProofKind::finalSignature; }

bool Token::hasRootKeyId() const noexcept { return state_->wire.rootKeyId.has_value(); }

std::span<const std::uint8_t> Token::bytes() const noexcept { return state_->bytes.span(); }

Token build(std::span<const Fact> facts, const crypto::P256PrivateKey& rootPrivateKey) {
    BlockDraft draft;
    draftBlock(facts, kAuthorityVersion, draft);
    const SecretBytes blockBytes = wiped(proto::encode(draft.block));

    const auto next = crypto::P256PrivateKey::generate();
    const auto nextPublic = next.publicKey().compressed();
    proto::SignedBlock authority;
    authority.block = blockBytes.span();
    authority.nextKey = wireKey(nextPublic);
    const Bytes signature =
        rootPrivateKey.signDer(wiped(detail::blockPayloadV1(blockBytes, authority.nextKey, std::nullopt, std::nullopt)));
    authority.signature = signature;
    authority.version = kSignatureVersion;

    const SecretBytes secret = next.raw();
    proto::Biscuit token;
    token.authority = authority;
    token.proof = proto::Proof{proto::ProofKind::nextSecret, secret.span()};
    Bytes encoded = proto::encode(token);
    return ownToken(encoded, next);
}

Token parseAndVerify(std::span<const std::uint8_t> bytes, const RootPublicKey& rootPublicKey) {
    auto state = decodeOuter(SecretBytes(bytes));
    state->proofKey = verifyChain(state->wire, rootPublicKey);
    state->blocks = readBlocks(state->wire);
    return TokenAccess::make(std::move(state));
}

Token appendThirdParty(const Token& token, std::span<const Fact> facts,
                       const crypto::P256PrivateKey& externalPrivateKey) {
    const Token::State& state = TokenAccess::state(token);
    const auto signer = nextSigningKey(state);
    requireBlockCount(state.blocks.size() + 1);
    const proto::SignedBlock& last = state.wire.blocks.empty() ? state.wire.authority : state.wire.blocks.back();

    BlockDraft draft;
    draftBlock(facts, kThirdPartyVersion, draft);
    const SecretBytes blockBytes = wiped(proto::encode(draft.block));

    const auto externalPublic = externalPrivateKey.publicKey().compressed();
    const Bytes externalSignature =
        externalPrivateKey.signDer(wiped(detail::externalPayloadV1(blockBytes, last.signature)));

    const auto next = crypto::P256PrivateKey::generate();
    const auto nextPublic = next.publicKey().compressed();
    proto::SignedBlock appended;
    appended.block = blockBytes.span();
    appended.nextKey = wireKey(nextPublic);
    appended.externalSignature = proto::ExternalSignature{externalSignature, wireKey(externalPublic)};
    const Bytes signature =
        signer.signDer(wiped(detail::blockPayloadV1(blockBytes, appended.nextKey, last.signature, externalSignature)));
    appended.signature = signature;
    appended.version = kSignatureVersion;

    const SecretBytes secret = next.raw();
    proto::Biscuit out = carriedBlocks(state);
    out.blocks.push_back(appended);
    out.proof = proto::Proof{proto::ProofKind::nextSecret, secret.span()};
    Bytes encoded = proto::encode(out);
    return ownToken(encoded, next, &state.blocks);
}

Token seal(const Token& token) {
    const Token::State& state = TokenAccess::state(token);
    const auto signer = nextSigningKey(state);
    const proto::SignedBlock& last = state.wire.blocks.empty() ? state.wire.authority : state.wire.blocks.back();
    const Bytes finalSignature = signer.signDer(wiped(detail::sealPayload(last.block, last.nextKey, last.signature)));

    proto::Biscuit out = carriedBlocks(state);
    out.proof = proto::Proof{proto::ProofKind::finalSignature, finalSignature};
    Bytes encoded = proto::encode(out);
    return ownToken(encoded, std::nullopt, &state.blocks);
}

Bytes serialize(const Token& token) {
    const auto bytes = token.bytes();
    return Bytes(bytes.begin(), bytes.end());
}

crypto::Sha256Digest tokenDigest(const Token& token) { return crypto::sha256(token.bytes()); }

}  // namespace velthor::biscuit
