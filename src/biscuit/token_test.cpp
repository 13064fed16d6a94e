// Building, appending, sealing and verifying tokens, and the checks that refuse
// forged or damaged tokens.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "biscuit/proto.hpp"
#include "biscuit/signature.hpp"
#include "biscuit/symbols.hpp"
#include "biscuit/token.hpp"
#include "crypto/p256_key_cache.hpp"

namespace velthor::biscuit {
namespace {

using crypto::P256PrivateKey;

// Only BiscuitError is caught; another exception type leaves the function and fails the test by
// itself. Since the code is the only thing returned, tests that use this helper check why a token
// was refused, not just that it was.
BiscuitErrorCode errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const BiscuitError& error) {
        return error.code();
    }
    // The failure has to be recorded here because the value returned next is a real code. Without
    // it, a test that expects malformedProto would pass when the action threw nothing.
    ADD_FAILURE() << "no BiscuitError";
    return BiscuitErrorCode::malformedProto;
}

// Covers the four kinds of term that can be written, with their edge values: empty text, empty
// bytes, a negative integer, both booleans, and bytes holding 0x00 and 0xff. Tests call it again
// to get the expected facts, so it must return the same list each time.
std::vector<Fact> credentialFacts() {
    return {
        Fact{"token_type", {Term::text("realm_credential")}},
        Fact{"realm", {Term::text("2Nf7x...realm")}},
        Fact{"device_key", {Term::bytes(Bytes{0x02, 0x00, 0xff, 0x7f})}},
        Fact{"issued_at", {Term::integer(1700000000)}},
        Fact{"balance", {Term::integer(-42)}},
        Fact{"role", {Term::text("admin")}},
        Fact{"right", {Term::text("read"), Term::text("user"), Term::text("*"), Term::text("password")}},
        Fact{"allow_export", {Term::boolean(false)}},
        Fact{"flag", {Term::boolean(true)}},
        Fact{"empty", {Term::text(""), Term::bytes({})}},
    };
}

// Shares "token_type", "realm" and the realm value with credentialFacts(), so that an appended
// block has to declare symbols the authority block already has. AppendThirdPartyThenSealVerifies
// spells out the resulting symbol list in order of first use; changing a fact here changes that
// list. The last text adds quotes, backslashes and a two-byte UTF-8 character.
std::vector<Fact> messageFacts() {
    return {
        Fact{"token_type", {Term::text("approval_request")}},
        Fact{"realm", {Term::text("2Nf7x...realm")}},
        Fact{"access", {Term::text("read"), Term::text("Private"), Term::text("GitHub")}},
        Fact{"description", {Term::text("quote \" and backslash \\ and \xc3\xa9")}},
    };
}

// Writes tokens with full control over every block, signed correctly, to reach
// the checks that follow signature verification.
struct ForgedBlock {
    // Left implicit so that encoded bytes alone can stand for a block in a braced list, as in
    // {{authority}, {other}}. The defaults give a first-party block with payload v1 and a
    // generated next key.
    ForgedBlock(Bytes block, const P256PrivateKey* external = nullptr,  // NOLINT(google-explicit-constructor)
                std::optional<std::uint32_t> signatureVersion = 1, std::optional<Bytes> nextKey = std::nullopt)
        : block(std::move(block)), external(external), signatureVersion(signatureVersion), nextKey(std::move(nextKey)) {}

    Bytes block;
    // Not owned: the key must live until forge() has returned. Null makes a first-party block.
    const P256PrivateKey* external;
    std::optional<std::uint32_t> signatureVersion;  // absent: payload v0
    std::optional<Bytes> nextKey;                   // replaces the generated next key (signed as given)
};

// What forge() puts in the proof: the secret of the last generated next key, the secret of an
// unrelated key, or a final signature by the last generated next key.
enum class ForgedProof { secret, wrongSecret, seal };

// Works in three passes: make all next keys, sign the blocks in order, then write the proof. The
// order matters because block i names next key i, is signed with next key i - 1, and with payload
// v1 also covers the signature of block i - 1. There must be at least one spec, since the
// authority is blocks[0] and the proof uses the last key.
Bytes forge(const P256PrivateKey& root, const std::vector<ForgedBlock>& specs, ForgedProof proofKind) {
    std::vector<P256PrivateKey> nextKeys;
    std::vector<std::array<std::uint8_t, 33>> nextPublic;
    // Finished before any block refers to a key, because push_back may move the elements of both
    // vectors.
    for (std::size_t i = 0; i < specs.size(); ++i) {
        nextKeys.push_back(P256PrivateKey::generate());
        nextPublic.push_back(nextKeys.back().publicKey().compressed());
    }
    // Sized up front and then filled by index, so that no element moves while the views taken
    // below (previous, external) point into these vectors.
    std::vector<Bytes> signatures(specs.size());
    std::vector<Bytes> externalSignatures(specs.size());
    std::vector<std::array<std::uint8_t, 33>> externalPublic(specs.size());
    std::vector<proto::SignedBlock> blocks(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto& spec = specs[i];
        proto::SignedBlock& out = blocks[i];
        out.block = spec.block;
        // A replacement key is only what the block names and signs. The generated key i is still
        // the one that signs block i + 1 or the seal, so a token with a replaced key does not
        // verify past that point.
        out.nextKey = spec.nextKey ? proto::PublicKey{Algorithm::secp256r1, *spec.nextKey}
                                   : proto::PublicKey{Algorithm::secp256r1, nextPublic[i]};
        out.version = spec.signatureVersion;
        std::optional<proto::ByteView> previous;
        // Stays absent for the authority block, which has nothing before it; block 1 covers the
        // signature of block 0, and so on.
        if (i > 0) previous = signatures[i - 1];
        std::optional<proto::ByteView> external;
        // Must come before the block's own signature, whose payload takes the external signature.
        // An external signature can be put on the authority block too, over an empty previous
        // signature, so that a test can show it is refused.
        if (spec.external != nullptr) {
            externalSignatures[i] =
                spec.external->signDer(detail::externalPayloadV1(spec.block, previous.value_or(proto::ByteView{})));
            externalPublic[i] = spec.external->publicKey().compressed();
            out.externalSignature = proto::ExternalSignature{externalSignatures[i], {Algorithm::secp256r1, externalPublic[i]}};
            external = externalSignatures[i];
        }
        // An absent version and a written 0 both select payload v0, which takes no previous
        // signature. Any other number is signed in the v1 form, so a block marked version 2
        // carries a v1 signature.
        const Bytes payload = spec.signatureVersion.value_or(0) == 0
                                  ? detail::blockPayloadV0(spec.block, out.nextKey, external)
                                  : detail::blockPayloadV1(spec.block, out.nextKey, previous, external);
        // With three blocks the signers are the root key, nextKeys[0] and nextKeys[1]; nextKeys[2]
        // is left over for the proof.
        signatures[i] = (i == 0 ? root : nextKeys[i - 1]).signDer(payload);
        out.signature = signatures[i];
    }
    proto::Biscuit token;
    token.authority = blocks[0];
    // The outer message holds the authority apart from the rest, so this list has one entry fewer
    // than the token has blocks.
    token.blocks.assign(blocks.begin() + 1, blocks.end());
    // This buffer and the two secrets are declared outside the switch because the proof refers to
    // their bytes until encode() has run at the end.
    Bytes finalSignature;
    const auto secret = nextKeys.back().raw();
    const auto otherSecret = P256PrivateKey::generate().raw();
    switch (proofKind) {
        case ForgedProof::secret: token.proof = {proto::ProofKind::nextSecret, secret.span()}; break;
        case ForgedProof::wrongSecret: token.proof = {proto::ProofKind::nextSecret, otherSecret.span()}; break;
        case ForgedProof::seal:
            // Covers the last block, its next key as written (a replaced one included) and its
            // signature, and is signed with the key whose secret an unsealed token would have
            // carried.
            finalSignature = nextKeys.back().signDer(
                detail::sealPayload(blocks.back().block, blocks.back().nextKey, blocks.back().signature));
            token.proof = {proto::ProofKind::finalSignature, finalSignature};
            break;
    }
    return proto::encode(token);
}

// A block of facts given as symbol indices: name(index, ...) with string terms.
Bytes rawBlock(std::vector<std::string_view> symbols, std::optional<std::uint32_t> version,
               std::vector<std::pair<std::uint64_t, std::vector<proto::Term>>> facts = {}) {
    proto::Block block;
    block.symbols = std::move(symbols);
    // Passed on unchecked, so that a test can leave the version out or write one that the parser
    // refuses.
    block.version = version;
    // Indices are written as given, without a look at the symbols, which is how tests reach
    // indices that name nothing. The loop takes its pairs by reference because it moves the terms
    // out of the by-value parameter.
    for (auto& [name, terms] : facts) block.facts.push_back(proto::Fact{name, std::move(terms)});
    return proto::encode(block);
}

// A string term on the wire is a symbol index and holds no text: text(0) is the default "read",
// text(1024) the first symbol that a table adds to the defaults. Term::text(), by contrast, takes
// the text itself.
proto::Term text(std::uint64_t index) { return proto::Term{TermKind::string, index, {}}; }

// GoogleTest makes a new fixture object for each test, so each test runs with its own pair of
// random keys and no test can depend on signatures made in another. root_ signs authority blocks;
// device_ mostly stands for the external signer or for a wrong key.
class TokenTest : public ::testing::Test {
protected:
    P256PrivateKey root_ = P256PrivateKey::generate();
    P256PrivateKey device_ = P256PrivateKey::generate();
};

// Checks the round trip at three levels: the facts, the exact bytes with their digest, and the
// fields of the outer message.
TEST_F(TokenTest, BuildSerializeParseKeepsFactsAndBytes) {
    const auto facts = credentialFacts();
    const Token built = build(facts, root_);
    const Bytes bytes = serialize(built);
    const Token parsed = parseAndVerify(bytes, root_.publicKey());

    ASSERT_EQ(parsed.blockCount(), 1u);
    const TokenBlock& block = parsed.block(0);
    EXPECT_EQ(block.facts, facts);
    EXPECT_EQ(block.version, 3u);
    EXPECT_FALSE(block.context.has_value());
    EXPECT_FALSE(block.externalKey.has_value());
    EXPECT_FALSE(block.hasRules() || block.hasChecks() || block.hasScopes() || block.hasPublicKeys());
    EXPECT_FALSE(parsed.sealed());
    EXPECT_FALSE(parsed.hasRootKeyId());
    EXPECT_EQ(serialize(parsed), bytes);
    EXPECT_EQ(tokenDigest(parsed), crypto::sha256(bytes));
    EXPECT_EQ(tokenDigest(parsed), tokenDigest(built));

    // Signature payload v1 with a secp256r1 next key, no root key id.
    const auto wire = proto::decodeBiscuit(bytes);
    EXPECT_EQ(wire.authority.version, 1u);
    EXPECT_EQ(wire.authority.nextKey.algorithm, Algorithm::secp256r1);
    EXPECT_EQ(wire.authority.nextKey.key.size(), 33u);
    // An unsealed token's proof is the raw 32-byte P-256 secret of the next key, not a signature.
    EXPECT_EQ(wire.proof.value.size(), 32u);
}

// Reads the raw indices instead of the resolved strings, because a default symbol wrongly added to
// the block's own list could still resolve to the right text.
TEST_F(TokenTest, DefaultSymbolsUseDefaultIndicesAndAreNeverListed) {
    const std::vector<Fact> facts = {
        Fact{"role", {Term::text("read"), Term::text("user")}},
        Fact{"right", {Term::text("vault"), Term::text("write"), Term::text("vault")}},
        Fact{"path", {Term::text("admin")}},
    };
    const Token token = build(facts, root_);
    // "vault" is used twice but listed once; the other strings and the fact names are defaults and
    // take no place in the list.
    EXPECT_EQ(token.block(0).symbols, std::vector<std::string>{"vault"});

    const auto wire = proto::decodeBiscuit(token.bytes());
    const auto block = proto::decodeBlock(wire.authority.block);
    ASSERT_EQ(block.facts.size(), 3u);
    EXPECT_EQ(block.facts[0].name, 6u);            // role
    EXPECT_EQ(block.facts[0].terms[0].number, 0u);   // read
    EXPECT_EQ(block.facts[0].terms[1].number, 10u);  // user
    EXPECT_EQ(block.facts[1].name, 4u);            // right
    // The block's own symbols are numbered from 1024, so "vault", its first and only one, has this
    // index in both places.
    EXPECT_EQ(block.facts[1].terms[0].number, 1024u);
    EXPECT_EQ(block.facts[1].terms[1].number, 1u);   // write
    EXPECT_EQ(block.facts[1].terms[2].number, 1024u);
    EXPECT_EQ(block.facts[2].name, 21u);           // path
    EXPECT_EQ(block.facts[2].terms[0].number, 13u);  // admin
}

// Takes the usual path of a message: a parsed credential, a block signed by the device, a seal,
// and a parse with only the root public key.
TEST_F(TokenTest, AppendThirdPartyThenSealVerifies) {
    const Token credential = parseAndVerify(serialize(build(credentialFacts(), root_)), root_.publicKey());
    const Token appended = appendThirdParty(credential, messageFacts(), device_);
    EXPECT_FALSE(appended.sealed());
    const Token sealed = seal(appended);
    const Token parsed = parseAndVerify(serialize(sealed), root_.publicKey());

    ASSERT_EQ(parsed.blockCount(), 2u);
    EXPECT_TRUE(parsed.sealed());
    EXPECT_EQ(parsed.block(0).facts, credentialFacts());
    const TokenBlock& message = parsed.block(1);
    EXPECT_EQ(message.facts, messageFacts());
    EXPECT_EQ(message.version, 5u);
    ASSERT_TRUE(message.externalKey.has_value());
    EXPECT_EQ(message.externalKey->algorithm, Algorithm::secp256r1);
    const auto devicePublic = device_.publicKey().compressed();
    // The external key read back from the token is the signer's compressed public key, which is
    // how a reader learns who signed the block.
    EXPECT_EQ(message.externalKey->key, Bytes(devicePublic.begin(), devicePublic.end()));
    // Isolated table: "realm" and its value are declared again, defaults never.
    EXPECT_EQ(message.symbols, (std::vector<std::string>{"token_type", "approval_request", "realm", "2Nf7x...realm",
                                                         "access", "Private", "GitHub", "description",
                                                         "quote \" and backslash \\ and \xc3\xa9"}));

    // The credential's blocks are carried byte for byte.
    const auto before = proto::decodeBiscuit(credential.bytes());
    const auto after = proto::decodeBiscuit(parsed.bytes());
    EXPECT_TRUE(std::ranges::equal(before.authority.encoded, after.authority.encoded));
    // The outer message keeps the authority outside this list, so one entry here matches a
    // blockCount() of 2.
    ASSERT_EQ(after.blocks.size(), 1u);
    EXPECT_EQ(after.blocks[0].version, 1u);
    EXPECT_EQ(after.blocks[0].nextKey.algorithm, Algorithm::secp256r1);
}

// The next secret is made into a key once: by the proof check of a parse, or
// as the key generated for the last block. Appending and sealing sign with it;
// each append makes only the key of its own new block.
TEST_F(TokenTest, ANextSecretIsMadeIntoAKeyOnceForAppendingAndSealing) {
    const Bytes credentialBytes = serialize(build(credentialFacts(), root_));
    // Only differences between two readings are compared, because making the credential has
    // already raised the counter.
    const auto imports = [] { return crypto::p256PrivateKeysImported(); };

    // Read after the build, so that the keys made there are not charged to the parse.
    std::size_t before = imports();
    const Token credential = parseAndVerify(credentialBytes, root_.publicKey());
    EXPECT_EQ(imports() - before, 1u) << "the proof check";

    before = imports();
    const Token appended = appendThirdParty(credential, messageFacts(), device_);
    EXPECT_EQ(imports() - before, 1u) << "the new block's next key only";
    before = imports();
    const Token twice = appendThirdParty(appended, messageFacts(), device_);
    EXPECT_EQ(imports() - before, 1u) << "the new block's next key only";

    before = imports();
    const Token sealed = seal(twice);
    EXPECT_EQ(imports() - before, 0u) << "sealing signs with the kept key";

    // The signatures made with the kept keys verify as before.
    const Token parsed = parseAndVerify(serialize(sealed), root_.publicKey());
    EXPECT_TRUE(parsed.sealed());
    EXPECT_EQ(parsed.blockCount(), 3u);
    // appended and credential were already extended above. Using them again shows that an append
    // leaves its source token unchanged and its kept key usable.
    EXPECT_TRUE(parseAndVerify(serialize(seal(appended)), root_.publicKey()).sealed());
    EXPECT_EQ(parseAndVerify(serialize(appendThirdParty(credential, messageFacts(), device_)), root_.publicKey())
                  .blockCount(),
              2u);
}

// A token this layer made answers, block for block, what reading its bytes
// gives: after appends to a built and to a parsed token, and after a seal.
TEST_F(TokenTest, AMadeTokenHoldsTheBlocksThatReadingItsBytesGives) {
    // ASSERT_EQ on the block counts leaves only this lambda, before the loop could index past the
    // shorter token; the calls after it still run. The text in what tells the calls apart in a
    // failure message.
    const auto expectSameBlocks = [&](const Token& made, const char* what) {
        const Token read = parseAndVerify(serialize(made), root_.publicKey());
        ASSERT_EQ(made.blockCount(), read.blockCount()) << what;
        for (std::size_t i = 0; i < read.blockCount(); ++i) {
            const TokenBlock& a = made.block(i);
            const TokenBlock& b = read.block(i);
            EXPECT_EQ(a.facts, b.facts) << what << ", block " << i;
            EXPECT_EQ(a.symbols, b.symbols) << what << ", block " << i;
            EXPECT_EQ(a.context, b.context) << what << ", block " << i;
            EXPECT_EQ(a.version, b.version) << what << ", block " << i;
            EXPECT_EQ(a.externalKey, b.externalKey) << what << ", block " << i;
            EXPECT_EQ(std::tie(a.ruleCount, a.checkCount, a.scopeCount, a.publicKeyCount),
                      std::tie(b.ruleCount, b.checkCount, b.scopeCount, b.publicKeyCount))
                << what << ", block " << i;
        }
    };
    // Uses "realm" again, so the third block must declare in its own table a symbol that both
    // earlier blocks also have.
    const std::vector<Fact> second = {Fact{"second", {Term::integer(2), Term::text("realm")}}};
    const Token built = build(credentialFacts(), root_);
    const Token once = appendThirdParty(built, messageFacts(), device_);
    expectSameBlocks(once, "appended to a built token");
    // The external signer can be any P-256 key; root_ is used here so that the two appended blocks
    // carry different external keys.
    const Token twice = appendThirdParty(once, second, root_);
    expectSameBlocks(twice, "appended twice");
    expectSameBlocks(seal(twice), "sealed");
    const Token parsed = parseAndVerify(serialize(built), root_.publicKey());
    const Token onParsed = appendThirdParty(parsed, messageFacts(), device_);
    expectSameBlocks(onParsed, "appended to a parsed token");
    expectSameBlocks(seal(onParsed), "sealed after a parse");
    expectSameBlocks(seal(built), "a sealed credential");
}

// Each assignment puts the longer token in place of the shorter one. The token stays unsealed, so
// the parse must check the proof against the next key of the third block, not of the authority.
TEST_F(TokenTest, UnsealedTokenWithSeveralThirdPartyBlocksVerifies) {
    Token token = build(credentialFacts(), root_);
    token = appendThirdParty(token, messageFacts(), device_);
    const std::vector<Fact> second = {Fact{"second", {Term::integer(2)}}};
    token = appendThirdParty(token, second, root_);
    const Token parsed = parseAndVerify(serialize(token), root_.publicKey());
    ASSERT_EQ(parsed.blockCount(), 3u);
    EXPECT_FALSE(parsed.sealed());
    EXPECT_EQ(parsed.block(2).facts, (std::vector<Fact>{Fact{"second", {Term::integer(2)}}}));
}

// The block count is checked on the outer message: a token past the ceiling is
// refused as malformed whatever its signatures, so a large token of many
// blocks costs no signature checks.
TEST_F(TokenTest, BlockCountIsBoundedBeforeAnySignatureIsChecked) {
    Token token = build(credentialFacts(), root_);
    while (token.blockCount() < maximumTokenBlocks) token = appendThirdParty(token, messageFacts(), device_);
    // The loop starts at one block and appends 15 times, so this token holds exactly the 16 that
    // are allowed, and one more append must fail.
    const Bytes full = serialize(token);
    EXPECT_EQ(parseAndVerify(full, root_.publicKey()).blockCount(), maximumTokenBlocks);
    EXPECT_EQ(errorOf([&] { appendThirdParty(token, messageFacts(), device_); }), BiscuitErrorCode::malformedProto);

    proto::Biscuit wire = proto::decodeBiscuit(full);
    // Overwrites block 15 with a copy of block 1. The count stays at 16, but the copied signature
    // was made with another key over another previous signature, so the chain breaks there.
    wire.blocks.back() = wire.blocks.front();
    EXPECT_EQ(errorOf([&] { parseAndVerify(proto::encode(wire), root_.publicKey()); }),
              BiscuitErrorCode::invalidSignature)
        << "at the ceiling the signatures are checked";
    // Now there are 16 entries plus the authority, 17 blocks in all. The chain is still broken as
    // before, so the change of error code shows that the count is looked at first.
    wire.blocks.push_back(wire.blocks.front());
    EXPECT_EQ(errorOf([&] { parseAndVerify(proto::encode(wire), root_.publicKey()); }),
              BiscuitErrorCode::malformedProto);
    wire.blocks.assign(17'000, wire.blocks.front());
    EXPECT_EQ(errorOf([&] { parseAndVerify(proto::encode(wire), root_.publicKey()); }),
              BiscuitErrorCode::malformedProto);
}

TEST_F(TokenTest, SealedTokenRefusesAppendAndSeal) {
    const Token sealed = seal(build(credentialFacts(), root_));
    EXPECT_EQ(errorOf([&] { appendThirdParty(sealed, messageFacts(), device_); }), BiscuitErrorCode::sealedToken);
    EXPECT_EQ(errorOf([&] { seal(sealed); }), BiscuitErrorCode::sealedToken);
    // The refusals above come from a token sealed in memory. This parse checks that the sealed
    // state is also recovered from the bytes.
    const Token parsed = parseAndVerify(serialize(sealed), root_.publicKey());
    EXPECT_TRUE(parsed.sealed());
    EXPECT_EQ(errorOf([&] { appendThirdParty(parsed, messageFacts(), device_); }), BiscuitErrorCode::sealedToken);
}

TEST_F(TokenTest, EveryDamagedByteIsRefused) {
    const Token credential = build(credentialFacts(), root_);
    const Token message = seal(appendThirdParty(credential, messageFacts(), device_));
    // Between them the two tokens cover both kinds of proof, and the second adds an external
    // signature and a third-party block.
    for (const Token* token : {&credential, &message}) {
        const Bytes good = serialize(*token);
        for (std::size_t i = 0; i < good.size(); ++i) {
            Bytes bad = good;
            // Flips only the lowest bit, the smallest change a byte can have. The error code is
            // not compared, because it depends on which field the byte belongs to.
            bad[i] ^= 0x01;
            // Written out instead of using EXPECT_THROW so that a failure names the byte. An
            // exception of another type is not caught and ends the test as a failure.
            try {
                parseAndVerify(bad, root_.publicKey());
                ADD_FAILURE() << "byte " << i << " of " << good.size() << " changed and still accepted";
            } catch (const BiscuitError&) {
            }
        }
        // Cut anywhere, the token is refused too.
        for (std::size_t size = 0; size < good.size(); size += 7) {
            // The lengths start at 0, so empty input is covered, and stay below the full size, so
            // the whole token is not among them.
            EXPECT_THROW(parseAndVerify(proto::ByteView(good).first(size), root_.publicKey()), BiscuitError);
        }
    }
}

// The id belongs to the outer message and no signature covers it, so it can be put in front of a
// finished token without breaking verification.
TEST_F(TokenTest, RootKeyIdIsReadButNeverWritten) {
    Bytes bytes = serialize(build(credentialFacts(), root_));
    const Bytes rootKeyId = {0x08, 0x07};  // Biscuit.rootKeyId = 7, written first
    bytes.insert(bytes.begin(), rootKeyId.begin(), rootKeyId.end());
    const Token parsed = parseAndVerify(bytes, root_.publicKey());
    EXPECT_TRUE(parsed.hasRootKeyId());
    // A token re-encoded without its id would come out two bytes shorter; equality shows that the
    // received bytes are kept.
    EXPECT_EQ(serialize(parsed), bytes);
    const Token message = seal(appendThirdParty(parsed, messageFacts(), device_));
    // Appending writes a new outer message, and the id is not carried into it even though the
    // source token had one.
    EXPECT_FALSE(message.hasRootKeyId());
    EXPECT_FALSE(parseAndVerify(serialize(message), root_.publicKey()).hasRootKeyId());
}

// A valid key that did not sign and a key of the other algorithm give the same code, so callers
// see no difference between them.
TEST_F(TokenTest, RefusesWrongRootKeys) {
    const Bytes bytes = serialize(build(credentialFacts(), root_));
    EXPECT_EQ(errorOf([&] { parseAndVerify(bytes, device_.publicKey()); }), BiscuitErrorCode::invalidSignature);
    EXPECT_EQ(errorOf([&] { parseAndVerify(bytes, Ed25519PublicKey{}); }), BiscuitErrorCode::invalidSignature);
}

TEST_F(TokenTest, RefusesTermsItCannotWriteAndTextsThatAreNotUtf8) {
    // A date can be read from a token, and so can exist as a Term, but the encoder does not write
    // it.
    const std::vector<Fact> date = {Fact{"when", {Term::other(OtherTerm{TermKind::date, 5, {}})}}};
    EXPECT_EQ(errorOf([&] { build(date, root_); }), BiscuitErrorCode::invalidTerm);
    // The byte 0xff occurs nowhere in valid UTF-8.
    const std::vector<Fact> badText = {Fact{"name", {Term::text("\xff")}}};
    EXPECT_EQ(errorOf([&] { build(badText, root_); }), BiscuitErrorCode::invalidSymbol);
    // This is the overlong two-byte form of U+0000, which UTF-8 forbids. It is used as a fact name
    // because names become symbols just as texts do.
    const std::vector<Fact> badName = {Fact{"\xc0\x80", {}}};
    EXPECT_EQ(errorOf([&] { build(badName, root_); }), BiscuitErrorCode::invalidSymbol);
}

// Indices 0 to 27 are the default symbols, 28 to 1023 name nothing, and the block's own symbols
// start at 1024. The cases sit on both sides of each border, and add the largest 64-bit value.
TEST_F(TokenTest, SymbolIndicesMustNameATableEntry) {
    struct Case {
        const char* name;
        std::vector<std::string_view> symbols;
        std::uint64_t index;
        std::optional<BiscuitErrorCode> error;
    };
    const Case cases[] = {
        {"last default", {}, 27, std::nullopt},
        {"first gap index", {}, 28, BiscuitErrorCode::invalidSymbol},
        {"last gap index", {}, 1023, BiscuitErrorCode::invalidSymbol},
        {"past an empty table", {}, 1024, BiscuitErrorCode::invalidSymbol},
        {"own symbol", {"mine"}, 1024, std::nullopt},
        {"past the table", {"mine"}, 1025, BiscuitErrorCode::invalidSymbol},
        {"huge index", {"mine"}, ~std::uint64_t{0}, BiscuitErrorCode::invalidSymbol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Used once as a predicate name and once as a string term.
        for (const bool asName : {true, false}) {
            // In the second form the name is index 0, a valid default, so only the term's index
            // can cause the refusal.
            const Bytes block = asName ? rawBlock(c.symbols, 3, {{c.index, {}}}) : rawBlock(c.symbols, 3, {{0, {text(c.index)}}});
            // The signatures are correct, so an error here comes from the symbol check that runs
            // after them.
            const Bytes token = forge(root_, {{block}}, ForgedProof::secret);
            if (c.error) {
                EXPECT_EQ(errorOf([&] { parseAndVerify(token, root_.publicKey()); }), *c.error);
            } else {
                EXPECT_NO_THROW(parseAndVerify(token, root_.publicKey()));
            }
        }
    }
}

TEST_F(TokenTest, SymbolTablesMustNotOverlap) {
    // "vault" gets index 1024 and "item" 1025, so the block's one fact reads vault("item").
    const Bytes authority = rawBlock({"vault", "item"}, 3, {{1024, {text(1025)}}});
    // "read" is a default symbol, which a block may not declare again.
    const Bytes token1 = forge(root_, {{rawBlock({"read"}, 3)}}, ForgedProof::secret);
    EXPECT_EQ(errorOf([&] { parseAndVerify(token1, root_.publicKey()); }), BiscuitErrorCode::symbolOverlap);
    // A symbol repeated within one block's own list counts as an overlap too.
    const Bytes token2 = forge(root_, {{rawBlock({"x", "x"}, 3)}}, ForgedProof::secret);
    EXPECT_EQ(errorOf([&] { parseAndVerify(token2, root_.publicKey()); }), BiscuitErrorCode::symbolOverlap);
    // A first-party block shares the authority's table.
    const Bytes token3 = forge(root_, {{authority}, {rawBlock({"item"}, 3)}}, ForgedProof::secret);
    EXPECT_EQ(errorOf([&] { parseAndVerify(token3, root_.publicKey()); }), BiscuitErrorCode::symbolOverlap);
    // The shared table goes on after the authority's two symbols, so "other" is 1026, while 1024
    // still means the authority's "vault".
    const Bytes token4 = forge(root_, {{authority}, {rawBlock({"other"}, 3, {{1024, {text(1026)}}})}}, ForgedProof::secret);
    const Token shared = parseAndVerify(token4, root_.publicKey());
    EXPECT_EQ(shared.block(1).facts[0].toString(), "vault(\"other\")");
    // A third-party block has its own table: it may repeat the authority's
    // symbols, must not repeat defaults, and cannot see the authority's symbols.
    ForgedBlock third{rawBlock({"item"}, 5, {{1024, {}}}), &device_};
    // In the block's own table "item" is 1024, the index that means "vault" in the authority's
    // table.
    const Token isolated = parseAndVerify(forge(root_, {{authority}, third}, ForgedProof::seal), root_.publicKey());
    EXPECT_EQ(isolated.block(1).facts[0].toString(), "item()");
    third.block = rawBlock({"write"}, 5);
    EXPECT_EQ(errorOf([&] { parseAndVerify(forge(root_, {{authority}, third}, ForgedProof::seal), root_.publicKey()); }),
              BiscuitErrorCode::symbolOverlap);
    // Index 1024 would name "vault" in the shared table. With no symbols of its own, the
    // third-party block has nothing at that index.
    third.block = rawBlock({}, 5, {{1024, {}}});
    EXPECT_EQ(errorOf([&] { parseAndVerify(forge(root_, {{authority}, third}, ForgedProof::seal), root_.publicKey()); }),
              BiscuitErrorCode::invalidSymbol);
    // Symbols of a third-party block do not enter the shared table.
    const Bytes token5 = forge(root_, {{authority}, {rawBlock({"extra"}, 5), &device_}, {rawBlock({}, 3, {{1026, {}}})}},
                               ForgedProof::secret);
    // The authority fills 1024 and 1025, so 1026 would name "extra" only if the third-party
    // block's symbols had entered the shared table.
    EXPECT_EQ(errorOf([&] { parseAndVerify(token5, root_.publicKey()); }), BiscuitErrorCode::invalidSymbol);
}

// Each case is signed correctly for the form it claims, so the error comes from the version,
// signature-form or key rule that the case names.
TEST_F(TokenTest, VersionsAndSignatureForms) {
    const Bytes facts3 = rawBlock({}, 3, {{0, {}}});
    struct Case {
        const char* name;
        std::vector<ForgedBlock> blocks;
        std::optional<BiscuitErrorCode> error;
    };
    const Case cases[] = {
        {"datalog version missing", {{rawBlock({}, std::nullopt)}}, BiscuitErrorCode::unsupportedVersion},
        {"datalog version 2", {{rawBlock({}, 2)}}, BiscuitErrorCode::unsupportedVersion},
        {"datalog version 6", {{rawBlock({}, 6)}}, std::nullopt},
        {"datalog version 7", {{rawBlock({}, 7)}}, BiscuitErrorCode::unsupportedVersion},
        {"third-party block version 3", {{facts3}, {rawBlock({}, 3), &device_}}, BiscuitErrorCode::unsupportedVersion},
        {"third-party block version 4", {{facts3}, {rawBlock({}, 4), &device_}}, BiscuitErrorCode::unsupportedVersion},
        {"payload v0 authority", {{facts3, nullptr, std::nullopt}}, std::nullopt},
        {"payload v0 written as 0", {{facts3, nullptr, 0}, {facts3, nullptr, 0}}, std::nullopt},
        {"payload version 2", {{facts3, nullptr, 2}}, BiscuitErrorCode::unsupportedVersion},
        {"external signature with payload v0", {{facts3}, {rawBlock({}, 5), &device_, std::nullopt}},
         BiscuitErrorCode::unsupportedVersion},
        {"external signature on the authority", {{rawBlock({}, 5), &device_}}, BiscuitErrorCode::invalidSignature},
        {"next key off the curve", {{facts3, nullptr, 1, Bytes(33, 0xff)}}, BiscuitErrorCode::invalidKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the cases are const and the next step edits a key.
        auto blocks = c.blocks;
        // With the prefix 0x02 the 33 bytes have the form of a compressed point, but the
        // coordinate, all ones, is larger than the P-256 prime. The refusal is therefore about the
        // point, not the prefix. A case that expects invalidKey must set a next key on its first
        // block, since this line uses it unchecked.
        if (c.error == BiscuitErrorCode::invalidKey) blocks[0].nextKey->front() = 0x02;
        // Sealed, so that the last next key is used to verify.
        const Bytes token = forge(root_, blocks, ForgedProof::seal);
        if (c.error) {
            EXPECT_EQ(errorOf([&] { parseAndVerify(token, root_.publicKey()); }), *c.error);
        } else {
            EXPECT_NO_THROW(parseAndVerify(token, root_.publicKey()));
        }
    }
}

TEST_F(TokenTest, ProofMustMatchTheLastNextKey) {
    const Bytes block = rawBlock({}, 3, {{0, {}}});
    EXPECT_NO_THROW(parseAndVerify(forge(root_, {{block}}, ForgedProof::secret), root_.publicKey()));
    // The wrong secret is itself a valid P-256 key; it fails only because its public key is not
    // the last next key.
    EXPECT_EQ(errorOf([&] { parseAndVerify(forge(root_, {{block}}, ForgedProof::wrongSecret), root_.publicKey()); }),
              BiscuitErrorCode::invalidProof);
    // A final signature by another key.
    Bytes sealed = forge(root_, {{block}}, ForgedProof::seal);
    auto wire = proto::decodeBiscuit(sealed);
    // Signs exactly the payload of a real seal, so the signing key is the only thing wrong. A bad
    // seal is reported as invalidSignature, a bad secret as invalidProof.
    const Bytes other = device_.signDer(
        detail::sealPayload(wire.authority.block, wire.authority.nextKey, wire.authority.signature));
    wire.proof.value = other;
    const Bytes resealed = proto::encode(wire);
    EXPECT_EQ(errorOf([&] { parseAndVerify(resealed, root_.publicKey()); }), BiscuitErrorCode::invalidSignature);
}

TEST_F(TokenTest, ReportsWhatABlockHoldsBesidesFacts) {
    proto::Block block;
    block.version = 4;
    block.context = "ctx";
    const Bytes opaque = {0x0a, 0x00};
    const Bytes key(33, 0x03);
    // The three lists have different lengths (2, 1 and 3), so a count stored in the wrong field
    // would show. Their entries are only counted.
    block.rules = {opaque, opaque};
    block.checks = {opaque};
    block.scopes = {opaque, opaque, opaque};
    block.publicKeys = {proto::PublicKey{Algorithm::secp256r1, key}};
    const Bytes date = {};
    // Index 27 is the default symbol "query". The terms are kinds that build() refuses to write
    // but a parse must still report.
    block.facts.push_back(proto::Fact{27, {proto::Term{TermKind::date, 86400, {}}, proto::Term{TermKind::variable, 3, {}},
                                           proto::Term{TermKind::null, 0, {}}, proto::Term{TermKind::set, 0, opaque}}});
    Bytes bytes = proto::encode(block);
    // The encoder never writes a context: add it by hand (field 2, "ctx").
    const Bytes context = {0x12, 0x03, 'c', 't', 'x'};
    // Protobuf fields may come in any order, so a context after the facts is still valid. It is
    // added before forge() signs the block, so the signature covers it.
    bytes.insert(bytes.end(), context.begin(), context.end());

    const Token token = parseAndVerify(forge(root_, {{bytes}}, ForgedProof::secret), root_.publicKey());
    const TokenBlock& view = token.block(0);
    EXPECT_EQ(view.context, "ctx");
    EXPECT_EQ(view.version, 4u);
    EXPECT_EQ(view.ruleCount, 2u);
    EXPECT_EQ(view.checkCount, 1u);
    EXPECT_EQ(view.scopeCount, 3u);
    EXPECT_EQ(view.publicKeyCount, 1u);
    ASSERT_EQ(view.facts.size(), 1u);
    const auto& terms = view.facts[0].terms;
    EXPECT_EQ(terms[0].kind(), TermKind::date);
    EXPECT_EQ(terms[1].kind(), TermKind::variable);
    EXPECT_EQ(terms[2].kind(), TermKind::null);
    EXPECT_EQ(terms[3].kind(), TermKind::set);
    // A variable prints as its number after a dollar sign, and a set prints without its content.
    EXPECT_EQ(view.facts[0].toString(), "query(<date 86400>, $3, null, <set>)");
}

TEST(TermTest, PrintsAndComparesByValue) {
    // The text is put between quotes as it is, without escaping the quotes inside it, so the
    // output is for reading and cannot be split back into terms reliably.
    EXPECT_EQ(Term::text("a \"b\"").toString(), "\"a \"b\"\"");
    EXPECT_EQ(Term::bytes({0x00, 0xab, 0x7f}).toString(), "hex:00ab7f");
    EXPECT_EQ(Term::bytes({}).toString(), "hex:");
    // The smallest 64-bit integer is written as a subtraction because the literal
    // 9223372036854775808 does not fit a signed 64-bit type.
    EXPECT_EQ(Term::integer(-9223372036854775807 - 1).toString(), "-9223372036854775808");
    EXPECT_EQ(Term::boolean(true).toString(), "true");
    EXPECT_EQ(Term::boolean(false).toString(), "false");
    const Fact fact{"right", {Term::text("read"), Term::integer(3), Term::bytes({1}), Term::boolean(true)}};
    EXPECT_EQ(fact.toString(), "right(\"read\", 3, hex:01, true)");

    EXPECT_EQ(Term::text("1"), Term::text("1"));
    // The kind is part of the comparison: the text "1" and the integer 1 differ, as do bytes and a
    // text that hold the same single byte.
    EXPECT_NE(Term::text("1"), Term::integer(1));
    EXPECT_NE(Term::bytes({1}), Term::text("\x01"));
    EXPECT_NE(Term::boolean(true), Term::integer(1));
    EXPECT_NE(fact, (Fact{"right", {Term::text("read")}}));
}

// A default symbol gets its fixed index and is not listed; a new one gets 1024 plus its place in
// the list.
TEST(SymbolTableTest, InternsAndResolves) {
    SymbolInterner interner;
    EXPECT_EQ(interner.intern("query"), 27u);
    EXPECT_EQ(interner.intern("first"), 1024u);
    EXPECT_EQ(interner.intern("second"), 1025u);
    // Interning a known string again returns its first index and adds nothing, which is what keeps
    // repeats out of a block's symbol list.
    EXPECT_EQ(interner.intern("first"), 1024u);
    EXPECT_EQ(interner.symbols(), (std::vector<std::string>{"first", "second"}));

    ASSERT_EQ(defaultSymbols().size(), 28u);
    // Looking each default up by its text must give back its position. This also proves that no
    // default is listed twice, since one of the two would get the other's index.
    for (std::size_t i = 0; i < defaultSymbols().size(); ++i) EXPECT_EQ(defaultSymbolIndex(defaultSymbols()[i]), i);
    // The index is what a token carries, so moving a default symbol would change the meaning of
    // tokens already written. These checks fix two positions late in the table.
    EXPECT_EQ(defaultSymbols()[17], "ip_address");
    EXPECT_EQ(defaultSymbols()[26], "nonce");
    // The lookup is case-sensitive: "read" is a default, "Read" is not.
    EXPECT_FALSE(defaultSymbolIndex("Read").has_value());
}

}  // namespace
}  // namespace velthor::biscuit
