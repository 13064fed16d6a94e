#pragma once
// Test helpers for realm tokens (included by *_test.cpp only): a realm with its
// root key and one device, canonical credentials, and a forger that writes
// correctly signed tokens whose blocks may hold what our builder never writes
// (context, rules, checks, an external signature on the authority block).

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "biscuit/error.hpp"
#include "biscuit/proto.hpp"
#include "biscuit/signature.hpp"
#include "biscuit/symbols.hpp"
#include "biscuit/token.hpp"
#include "crypto/error.hpp"
#include "crypto/p256.hpp"
#include "identity/base58.hpp"
#include "identity/credentials.hpp"
#include "identity/frame.hpp"

namespace velthor::identity::testing {

using biscuit::Fact;
using biscuit::Term;

inline constexpr Seconds testNow = 1'700'000'000;

// How a call ended, so that tables can name the expected failure.
// Any other error is `otherError`, never `ok`, so a table row cannot pass on an
// unexpected failure.
enum class Outcome { ok, invalidToken, invalidRootPublicKey, biscuitError, cryptoError, otherError };

inline const char* outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::ok: return "ok";
        case Outcome::invalidToken: return "invalidToken";
        case Outcome::invalidRootPublicKey: return "invalidRootPublicKey";
        case Outcome::biscuitError: return "biscuitError";
        case Outcome::cryptoError: return "cryptoError";
        case Outcome::otherError: return "otherError";
    }
    return "?";
}

inline Outcome outcomeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const RealmProtocolError& error) {
        return error.code() == RealmProtocolErrorCode::invalidToken ? Outcome::invalidToken : Outcome::otherError;
    } catch (const VelthorIdentityError& error) {
        return error.code() == VelthorIdentityErrorCode::invalidRootPublicKey ? Outcome::invalidRootPublicKey
                                                                                : Outcome::otherError;
    } catch (const biscuit::BiscuitError&) {
        return Outcome::biscuitError;
    } catch (const crypto::CryptoError&) {
        return Outcome::cryptoError;
    } catch (...) {
        return Outcome::otherError;
    }
    return Outcome::ok;
}

inline std::string compressedBase58(const crypto::P256PublicKey& key) { return base58Encode(key.compressed()); }

inline Bytes compressedBytes(const crypto::P256PublicKey& key) {
    const auto compressed = key.compressed();
    return Bytes(compressed.begin(), compressed.end());
}

// One realm: its root key pair and one device signer.
struct TestRealm {
    crypto::P256PrivateKey root = crypto::P256PrivateKey::generate();
    std::string rootText = compressedBase58(root.publicKey());
    ApproverSigningKey device{crypto::P256PrivateKey::generate()};

    RealmCredential credential(std::vector<RealmRole> roles, std::vector<RealmRight> rights,
                               Seconds issuedAt = testNow) const {
        return RealmCredential{rootText, compressedBytes(device.privateKey().publicKey()), std::move(roles), issuedAt,
                               std::move(rights)};
    }

    // A requester and approver device credential with two rights.
    RealmCredential deviceCredential() const {
        return credential({RealmRole::requester, RealmRole::approver},
                          {RealmRight("read", {"*", "*", "*"}), RealmRight("ssh_sign", {"v", "k", "private_key"})});
    }

    RealmCredential routingCredential() const {
        return credential({RealmRole::requester, RealmRole::approver}, {});
    }

    Bytes issue(const std::vector<Fact>& facts) const { return biscuit::serialize(biscuit::build(facts, root)); }

    Bytes issue(const RealmCredential& value, RealmCredentialKind kind) const {
        return issue(realmCredentialFacts(value, kind));
    }
};

// ---- forging ----

struct ForgedBlock {
    explicit ForgedBlock(std::vector<Fact> facts, std::uint32_t version = 3)
        : facts(std::move(facts)), version(version) {}

    std::vector<Fact> facts;
    std::uint32_t version = 3;
    std::optional<std::string> context;
    std::size_t rules = 0;
    std::size_t checks = 0;
    const crypto::P256PrivateKey* external = nullptr;  // signs the block externally
};

// The block's bytes as the wire writes them, with its own symbol list (relative
// to the default symbols, which suits both an authority block and a
// third-party block).
inline Bytes encodeForgedBlock(const ForgedBlock& spec) {
    biscuit::SymbolInterner interner;
    biscuit::proto::Block body;
    body.version = spec.version;
    for (const Fact& fact : spec.facts) {
        biscuit::proto::Fact out{interner.intern(fact.name), {}};
        for (const Term& term : fact.terms) {
            biscuit::proto::Term wire;
            wire.kind = term.kind();
            if (const auto* text = term.asText()) wire.number = interner.intern(*text);
            if (const auto* integer = term.asInteger()) wire.number = std::bit_cast<std::uint64_t>(*integer);
            if (const auto* bytes = term.asBytes()) wire.bytes = *bytes;
            if (const auto* boolean = term.asBool()) wire.number = *boolean ? 1 : 0;
            out.terms.push_back(wire);
        }
        body.facts.push_back(std::move(out));
    }
    const std::vector<biscuit::proto::ByteView> emptyMessages(std::max(spec.rules, spec.checks));
    body.rules.assign(emptyMessages.begin(), emptyMessages.begin() + static_cast<std::ptrdiff_t>(spec.rules));
    body.checks.assign(emptyMessages.begin(), emptyMessages.begin() + static_cast<std::ptrdiff_t>(spec.checks));

    biscuit::proto::Block symbols;
    for (const auto& symbol : interner.symbols()) symbols.symbols.push_back(symbol);
    // Fields in ascending order: symbols (1), context (2), then the rest (3..).
    Bytes out = biscuit::proto::encode(symbols);
    if (spec.context) {
        out.push_back(0x12);
        out.push_back(static_cast<std::uint8_t>(spec.context->size()));  // short texts only
        out.insert(out.end(), spec.context->begin(), spec.context->end());
    }
    const Bytes rest = biscuit::proto::encode(body);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A token of these blocks: the first signed by the root key, each next one by
// the previous block's next key, external signatures as asked; sealed or with
// the last next secret as proof.
inline Bytes forgeToken(const crypto::P256PrivateKey& root, const std::vector<ForgedBlock>& specs, bool sealed) {
    namespace proto = biscuit::proto;
    const std::size_t count = specs.size();
    std::vector<crypto::P256PrivateKey> nextKeys;
    std::vector<std::array<std::uint8_t, 33>> nextPublic(count);
    std::vector<Bytes> blocks(count), signatures(count), externalSignatures(count);
    std::vector<std::array<std::uint8_t, 33>> externalPublic(count);
    std::vector<proto::SignedBlock> signedBlocks(count);
    for (std::size_t i = 0; i < count; ++i) {
        nextKeys.push_back(crypto::P256PrivateKey::generate());
        nextPublic[i] = nextKeys.back().publicKey().compressed();
        blocks[i] = encodeForgedBlock(specs[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        proto::SignedBlock& out = signedBlocks[i];
        out.block = blocks[i];
        out.nextKey = proto::PublicKey{proto::Algorithm::secp256r1, nextPublic[i]};
        out.version = 1;
        std::optional<proto::ByteView> previous;
        if (i > 0) previous = proto::ByteView(signatures[i - 1]);
        std::optional<proto::ByteView> external;
        if (specs[i].external != nullptr) {
            externalSignatures[i] = specs[i].external->signDer(
                biscuit::detail::externalPayloadV1(blocks[i], previous.value_or(proto::ByteView{})));
            externalPublic[i] = specs[i].external->publicKey().compressed();
            out.externalSignature =
                proto::ExternalSignature{externalSignatures[i], {proto::Algorithm::secp256r1, externalPublic[i]}};
            external = proto::ByteView(externalSignatures[i]);
        }
        signatures[i] = (i == 0 ? root : nextKeys[i - 1])
                            .signDer(biscuit::detail::blockPayloadV1(blocks[i], out.nextKey, previous, external));
        out.signature = signatures[i];
    }
    proto::Biscuit token;
    token.authority = signedBlocks[0];
    token.blocks.assign(signedBlocks.begin() + 1, signedBlocks.end());
    const auto secret = nextKeys.back().raw();
    Bytes finalSignature;
    if (sealed) {
        const auto& last = signedBlocks.back();
        finalSignature = nextKeys.back().signDer(biscuit::detail::sealPayload(last.block, last.nextKey, last.signature));
        token.proof = {proto::ProofKind::finalSignature, finalSignature};
    } else {
        token.proof = {proto::ProofKind::nextSecret, secret.span()};
    }
    return proto::encode(token);
}

}  // namespace velthor::identity::testing
