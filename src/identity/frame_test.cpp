/*
 * Exercises the realm token frame end to end: credentials and messages are built, signed with test
 * keys, and handed to the reader, the fact helpers or the minting call, and the way each one ends
 * is compared with an expected Outcome. The fixture holds one test realm whose root and device
 * keys sign nearly everything, so most cases differ from a valid token in a single respect. Reader
 * cases go through thin wrappers with valid defaults, while tests that vary the root or realm call
 * the reader directly. Expected errors matter as much as refusals, because they show which check
 * ran first.
 */
#include "identity/frame.hpp"

#include <gtest/gtest.h>

#include "biscuit/proto.hpp"
#include "crypto/hash.hpp"
#include "identity/realm_test_support.hpp"

namespace velthor::identity {
namespace {

using namespace testing;
using biscuit::Fact;
using biscuit::Term;

// 2^53 = 9,007,199,254,740,992 is the first integer out of range. It is spelled out here rather
// than taken from realmIntegerLimit, so a change to the header's limit makes these tests fail
// instead of moving with it.
constexpr std::int64_t twoTo53 = std::int64_t{1} << 53;

// GoogleTest constructs a new fixture for each test, so the realm is set up afresh every time and
// tests share nothing through these members. The defaults describe an unsealed device credential
// read at testNow; a case overrides only what it is about.
class FrameTest : public ::testing::Test {
protected:
    RealmCredentialToken read(const Bytes& token, RealmTokenShape shape = RealmTokenShape::credential,
                              RealmCredentialKind kind = RealmCredentialKind::device, Seconds now = testNow) const {
        // The root key text is passed as the realm too, because a realm is named by its root key.
        // Cases in which the two differ cannot use this helper.
        return readRealmCredential(token, realm_.rootText, realm_.rootText, now, shape, kind);
    }

    // Runs the same read but drops its result and reports only how it ended: ok, or the kind of
    // error thrown.
    Outcome outcome(const Bytes& token, RealmTokenShape shape = RealmTokenShape::credential,
                    RealmCredentialKind kind = RealmCredentialKind::device, Seconds now = testNow) const {
        return outcomeOf([&] { read(token, shape, kind, now); });
    }

    // The credential token with one sealed message block signed by `signer`.
    Bytes message(const Bytes& credential, const crypto::P256PrivateKey& signer, bool seal = true) const {
        // The signer need not be the credential's device key: a stranger's key still gives a
        // correctly signed block, which leaves the refusal to the reader's comparison of the two
        // keys. The credential is parsed by the Biscuit layer directly, so building a message does
        // not count as a read by the frame reader.
        auto token = biscuit::appendThirdParty(biscuit::parseAndVerify(credential, realm_.root.publicKey()),
                                               messageFacts_, signer);
        // Sealing comes last, since no block can be appended to a sealed token. Passing false
        // leaves out just this step and gives a message whose only difference is that it is still
        // open.
        if (seal) token = biscuit::seal(token);
        return biscuit::serialize(token);
    }

    TestRealm realm_;
    // The order matters to the tests that compare the facts read back as a vector, where the same
    // facts in another order would be unequal.
    std::vector<Fact> messageFacts_{realmFact("token_type", "approval_request"), realmIntegerFact("issued_at", 5)};
};

TEST_F(FrameTest, ReadsTheCanonicalCredential) {
    const RealmCredential expected = realm_.deviceCredential();
    // The local variable takes the name of the member function, which is in scope from its own
    // initializer on, hence the explicit this-> here and in later tests.
    const auto read = this->read(realm_.issue(expected, RealmCredentialKind::device));
    EXPECT_EQ(read.credential, expected);
    // One block means the authority block alone, which is the credential shape.
    EXPECT_EQ(read.token.blockCount(), 1U);

    const RealmCredential routing = realm_.routingCredential();
    // The kind must be given here because the helper assumes a device credential. The expected
    // kind always comes from the caller and is not inferred from the token.
    EXPECT_EQ(this->read(realm_.issue(routing, RealmCredentialKind::routing), RealmTokenShape::credential,
                         RealmCredentialKind::routing)
                  .credential,
              routing);
}

// Each case changes the canonical device credential facts and says how the
// device-credential reader must end.
TEST_F(FrameTest, CredentialFactRules) {
    using Facts = std::vector<Fact>;
    // The builders do not validate what they write, so the same helpers can produce both correct
    // facts and facts the reader has to refuse.
    const auto text = [](std::string name, std::string value) { return realmFact(std::move(name), value); };
    const auto right = [](std::string op, std::string vault, std::string item, std::string field) {
        // A right has four text terms in this order: operation, vault, item, field. The cases with
        // three terms or an integer term build their Fact by hand because this helper cannot
        // express them.
        return Fact{"right", {Term::text(op), Term::text(vault), Term::text(item), Term::text(field)}};
    };
    // Positions in the canonical list: 0 protocol_version, 1 token_type, 2 realm,
    // 3 device_key, 4 issued_at, 5-6 roles, 7-8 rights.
    const auto replace = [](std::size_t index, Fact fact) {
        // The index and the fact are captured by value, as the returned lambda runs long after
        // these parameters are gone. Overwriting in place keeps all other positions valid.
        return [index, fact](Facts& facts) { facts[index] = fact; };
    };
    const auto add = [](Fact fact) { return [fact](Facts& facts) { facts.push_back(fact); }; };
    const auto erase = [](std::size_t index) {
        return [index](Facts& facts) { facts.erase(facts.begin() + static_cast<std::ptrdiff_t>(index)); };
    };
    // A well-formed compressed key of 33 bytes: prefix 2, then x = 1 in big-endian order. Length
    // and prefix are right, so only the curve equation can rule it out. The 32-byte case below
    // drops the last byte and so fails on its length.
    Bytes offCurveKey(33, 0);
    offCurveKey[0] = 2;
    offCurveKey[32] = 1;

    // The change is a std::function because the cases mix plain lambdas, capturing lambdas and the
    // results of the helpers above.
    struct Case {
        const char* name;
        std::function<void(Facts&)> change;
        Outcome expected;
    };
    // Bounds are tested in pairs around the limit: with a clock skew of 60, issued_at now + 60
    // passes and now + 61 does not; a vault of 512 bytes passes and 513 does not. The bad device
    // keys end in cryptoError instead of invalidToken because the canonical fact set is compared
    // first, and bytes of any value pass that comparison; the point itself is checked afterwards
    // by the crypto layer.
    const Case cases[] = {
        {"unchanged", [](Facts&) {}, Outcome::ok},
        {"facts in another order", [](Facts& f) { std::reverse(f.begin(), f.end()); }, Outcome::ok},
        {"role twice", add(text("role", "approver")), Outcome::invalidToken},
        {"right twice", [](Facts& f) { f.push_back(f[7]); }, Outcome::invalidToken},
        {"fact the canonical list lacks", add(text("note", "x")), Outcome::invalidToken},
        {"protocol_version 2", replace(0, realmIntegerFact("protocol_version", 2)), Outcome::invalidToken},
        {"protocol_version missing", erase(0), Outcome::invalidToken},
        {"routing token_type", replace(1, text("token_type", "realm_routing_credential")), Outcome::invalidToken},
        {"second realm fact", add(text("realm", "other")), Outcome::invalidToken},
        {"device_key missing", erase(3), Outcome::invalidToken},
        {"device_key as text", replace(3, text("device_key", "key")), Outcome::invalidToken},
        {"device_key off the curve", replace(3, realmFact("device_key", ByteView(offCurveKey))), Outcome::cryptoError},
        {"device_key of 32 bytes", replace(3, realmFact("device_key", ByteView(offCurveKey).first(32))),
         Outcome::cryptoError},
        {"issued_at as digits in a text", replace(4, text("issued_at", std::to_string(testNow))),
         Outcome::invalidToken},
        {"issued_at as a boolean", replace(4, realmBooleanFact("issued_at", true)), Outcome::invalidToken},
        {"issued_at 2^53", replace(4, realmIntegerFact("issued_at", twoTo53)), Outcome::invalidToken},
        {"issued_at -1", replace(4, realmIntegerFact("issued_at", -1)), Outcome::invalidToken},
        {"issued_at now + 60", replace(4, realmIntegerFact("issued_at", testNow + 60)), Outcome::ok},
        {"issued_at now + 61", replace(4, realmIntegerFact("issued_at", testNow + 61)), Outcome::invalidToken},
        {"issued_at 0", replace(4, realmIntegerFact("issued_at", 0)), Outcome::ok},
        {"unknown role", replace(5, text("role", "owner")), Outcome::invalidToken},
        {"role in capitals", replace(5, text("role", "Requester")), Outcome::invalidToken},
        {"role with two terms", replace(5, Fact{"role", {Term::text("requester"), Term::text("admin")}}),
         Outcome::invalidToken},
        {"no role", [](Facts& f) { f.erase(f.begin() + 5, f.begin() + 7); }, Outcome::invalidToken},
        {"all three roles", add(text("role", "admin")), Outcome::ok},
        {"right with three terms", replace(7, Fact{"right", {Term::text("read"), Term::text("*"), Term::text("*")}}),
         Outcome::invalidToken},
        {"right with an integer term",
         replace(7, Fact{"right", {Term::text("read"), Term::text("*"), Term::text("*"), Term::integer(1)}}),
         Outcome::invalidToken},
        {"right with an empty field", replace(7, right("read", "v", "i", "")), Outcome::invalidToken},
        {"right with operation admin", replace(7, right("admin", "v", "i", "*")), Outcome::invalidToken},
        {"right with operation Read", replace(7, right("Read", "v", "i", "*")), Outcome::invalidToken},
        {"right with a NUL in the item", replace(7, right("read", "v", std::string("i\0j", 3), "*")),
         Outcome::invalidToken},
        {"right vault of 512 bytes", replace(7, right("write", std::string(512, 'v'), "i", "*")), Outcome::ok},
        {"right vault of 513 bytes", replace(7, right("write", std::string(513, 'v'), "i", "*")),
         Outcome::invalidToken},
        {"no right", [](Facts& f) { f.erase(f.begin() + 7, f.end()); }, Outcome::invalidToken},
        {"32 rights",
         [&](Facts& f) {
             // The canonical list already holds two rights, so i = 2 to 31 adds 30 and gives
             // exactly 32. The vaults v2 to v31 differ, since equal rights would be refused as
             // duplicates.
             for (int i = 2; i < 32; ++i) f.push_back(right("read", "v" + std::to_string(i), "*", "*"));
         },
         Outcome::ok},
        {"33 rights",
         [&](Facts& f) {
             // One step further: i = 2 to 32 adds 31 rights, 33 in all. They are again distinct,
             // so the count is the only rule broken.
             for (int i = 2; i < 33; ++i) f.push_back(right("read", "v" + std::to_string(i), "*", "*"));
         },
         Outcome::invalidToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case because the change edits the list in place.
        Facts facts = realmCredentialFacts(realm_.deviceCredential(), RealmCredentialKind::device);
        // Five single facts, two roles and two rights make nine. If the canonical list grew or
        // shrank, the fixed indexes above would change the wrong facts, so the test stops here
        // instead of going on with misleading cases.
        ASSERT_EQ(facts.size(), 9U);
        c.change(facts);
        // The changed facts are issued as they stand, with a valid signature, so a refusal comes
        // from the fact rules and not from the signature. Comparing the names as C strings makes a
        // failure print readable outcomes.
        EXPECT_STREQ(outcomeName(outcome(realm_.issue(facts))), outcomeName(c.expected));
    }
}

TEST_F(FrameTest, RoutingCredentialsCarryNoRight) {
    const Bytes routing = realm_.issue(realm_.routingCredential(), RealmCredentialKind::routing);
    const Bytes device = realm_.issue(realm_.deviceCredential(), RealmCredentialKind::device);
    RealmCredential routingWithRight = realm_.routingCredential();
    // The rest stays the valid routing credential, so this right is the only reason for the
    // refusal expected below.
    routingWithRight.scopes.push_back(RealmRight("read", {"*", "*", "*"}));

    EXPECT_EQ(outcome(routing, RealmTokenShape::credential, RealmCredentialKind::routing), Outcome::ok);
    EXPECT_EQ(outcome(realm_.issue(routingWithRight, RealmCredentialKind::routing), RealmTokenShape::credential,
                      RealmCredentialKind::routing),
              Outcome::invalidToken);
    // Both tokens are valid under their own kind. Read under the other one they are refused, in
    // this direction and in the next line's.
    EXPECT_EQ(outcome(routing, RealmTokenShape::credential, RealmCredentialKind::device), Outcome::invalidToken);
    EXPECT_EQ(outcome(device, RealmTokenShape::credential, RealmCredentialKind::routing), Outcome::invalidToken);
}

TEST_F(FrameTest, RealmRootAndClock) {
    const Bytes token = realm_.issue(realm_.deviceCredential(), RealmCredentialKind::device);
    // Root, realm and time are passed separately, unlike in the fixture's helper, so that each can
    // be wrong on its own.
    const auto readWith = [&](std::string root, std::string realm, Seconds now) {
        return outcomeOf([&] {
            readRealmCredential(token, root, realm, now, RealmTokenShape::credential, RealmCredentialKind::device);
        });
    };
    // A well-formed key that signed nothing in this realm, so its text parses and only what
    // depends on it fails.
    const std::string otherRoot = compressedBase58(crypto::P256PrivateKey::generate().publicKey());
    // Every signature verifies, but the realm is not the one named by the root key.
    EXPECT_EQ(readWith(realm_.rootText, otherRoot, testNow), Outcome::invalidToken);
    // Root and realm agree here, so the realm check passes and the read gets as far as the
    // signatures, which do not verify under this key.
    EXPECT_EQ(readWith(otherRoot, otherRoot, testNow), Outcome::biscuitError);
    // The space is added to both texts to keep them equal. The realm check then passes, and the
    // error comes from parsing the key text.
    EXPECT_EQ(readWith(" " + realm_.rootText, " " + realm_.rootText, testNow), Outcome::invalidRootPublicKey);
    // The reader's own clock value must lie in 0 ..< 2^53 as well: -1 and 2^53 are refused, and
    // 2^53 - 1 is the last value accepted.
    EXPECT_EQ(readWith(realm_.rootText, realm_.rootText, -1), Outcome::invalidToken);
    EXPECT_EQ(readWith(realm_.rootText, realm_.rootText, twoTo53), Outcome::invalidToken);
    // This also shows that the frame reader sets no maximum age: a credential issued at testNow
    // still passes at the last time in range.
    EXPECT_EQ(readWith(realm_.rootText, realm_.rootText, twoTo53 - 1), Outcome::ok);
    // Issued at testNow: a reader 60 s behind accepts it, 61 s behind does not.
    EXPECT_EQ(readWith(realm_.rootText, realm_.rootText, testNow - 60), Outcome::ok);
    EXPECT_EQ(readWith(realm_.rootText, realm_.rootText, testNow - 61), Outcome::invalidToken);
}

// A credential that passed is kept by its bytes: reading it again still runs
// the time checks, and the same bytes under another kind, root or realm are
// read afresh (and refused).
TEST_F(FrameTest, RepeatedReadsKeepEveryCheck) {
    const Bytes token = realm_.issue(realm_.deviceCredential(), RealmCredentialKind::device);
    // The first read accepts the token and the second is a repeat of the same bytes. Both are
    // asserted, because the refusals below say something about repeats only if these reads passed.
    ASSERT_EQ(outcome(token), Outcome::ok);
    ASSERT_EQ(outcome(token), Outcome::ok);
    // The clock moves back to 61 seconds before the issue time, one more than the allowed skew. A
    // stored acceptance must not hide this.
    EXPECT_EQ(outcome(token, RealmTokenShape::credential, RealmCredentialKind::device, testNow - 61),
              Outcome::invalidToken);
    EXPECT_EQ(outcome(token, RealmTokenShape::credential, RealmCredentialKind::device, -1), Outcome::invalidToken);
    EXPECT_EQ(outcome(token, RealmTokenShape::credential, RealmCredentialKind::device, twoTo53), Outcome::invalidToken);
    EXPECT_EQ(outcome(token, RealmTokenShape::credential, RealmCredentialKind::routing), Outcome::invalidToken);
    const std::string otherRoot = compressedBase58(crypto::P256PrivateKey::generate().publicKey());
    EXPECT_EQ(outcomeOf([&] {
                  readRealmCredential(token, otherRoot, otherRoot, testNow, RealmTokenShape::credential,
                                      RealmCredentialKind::device);
              }),
              Outcome::biscuitError);
    // The shape is part of what was accepted too: bytes that passed as a credential do not pass as
    // a message.
    EXPECT_EQ(outcome(token, RealmTokenShape::message), Outcome::invalidToken);
    // The refusals in between leave no trace: with the original arguments the token still reads as
    // the same credential.
    EXPECT_EQ(read(token).credential, realm_.deviceCredential());
}

// A message that passed is kept by its bytes as a credential is: a repeat
// read is not read in full, still runs the time checks, and gives the same
// facts; the same bytes in another shape, kind or realm, a message that
// failed, and a message past the kept size are read in full each time.
TEST_F(FrameTest, RepeatedMessageReadsAreNotReadInFullAndKeepEveryCheck) {
    const Bytes credential = realm_.issue(realm_.deviceCredential(), RealmCredentialKind::device);
    const Bytes sealed = message(credential, realm_.device.privateKey());
    // Returns how many full reads the callback caused. The counter is not reset between tests, so
    // only the difference around the callback means anything.
    const auto fullReads = [&](const std::function<void()>& reads) {
        const std::size_t before = realmTokensReadFully();
        reads();
        return realmTokensReadFully() - before;
    };

    // An ASSERT inside a lambda returns from the lambda alone; the test itself goes on, and the
    // count is still compared.
    EXPECT_EQ(fullReads([&] { ASSERT_EQ(outcome(sealed, RealmTokenShape::message), Outcome::ok); }), 1u);
    EXPECT_EQ(fullReads([&] {
                  for (int i = 0; i < 3; ++i) {
                      const auto again = read(sealed, RealmTokenShape::message);
                      EXPECT_EQ(again.credential, realm_.deviceCredential());
                      // A span has no equality operator, so the facts are copied into a vector for
                      // the comparison. The span points into the token held by the result, which
                      // therefore has to stay alive while it is used.
                      EXPECT_EQ(std::vector<Fact>(again.messageFacts().begin(), again.messageFacts().end()),
                                messageFacts_);
                  }
              }),
              0u);
    // The time checks of a repeat.
    EXPECT_EQ(outcome(sealed, RealmTokenShape::message, RealmCredentialKind::device, testNow - 61),
              Outcome::invalidToken);
    EXPECT_EQ(outcome(sealed, RealmTokenShape::message, RealmCredentialKind::device, twoTo53), Outcome::invalidToken);
    // Other shape, kind and realm: read in full, and refused.
    EXPECT_EQ(fullReads([&] {
                  // A full read counts even when it ends in a refusal, so these two calls raise
                  // the counter by two.
                  EXPECT_EQ(outcome(sealed, RealmTokenShape::credential), Outcome::invalidToken);
                  EXPECT_EQ(outcome(sealed, RealmTokenShape::message, RealmCredentialKind::routing),
                            Outcome::invalidToken);
              }),
              2u);
    const std::string otherRoot = compressedBase58(crypto::P256PrivateKey::generate().publicKey());
    EXPECT_EQ(outcomeOf([&] {
                  readRealmCredential(sealed, otherRoot, otherRoot, testNow, RealmTokenShape::message,
                                      RealmCredentialKind::device);
              }),
              Outcome::biscuitError);
    // A refused message is not kept: each read is a full one.
    const Bytes stranger = message(credential, crypto::P256PrivateKey::generate());
    EXPECT_EQ(fullReads([&] {
                  EXPECT_EQ(outcome(stranger, RealmTokenShape::message), Outcome::invalidToken);
                  EXPECT_EQ(outcome(stranger, RealmTokenShape::message), Outcome::invalidToken);
              }),
              2u);
    // A large message (a reply with item values) is read in full each time.
    std::vector<Fact> many;
    // Each text has 500 letters after one or two digits, 20,070 bytes over the 40 facts, and stays
    // under the 512-byte limit of a fact text.
    for (int i = 0; i < 40; ++i) many.push_back(realmFact("f" + std::to_string(i), std::to_string(i) + std::string(500, 'a')));
    // Built by hand because the fixture's message helper always appends its own two facts.
    auto big = biscuit::seal(biscuit::appendThirdParty(biscuit::parseAndVerify(credential, realm_.root.publicKey()),
                                                       many, realm_.device.privateKey()));
    const Bytes bigBytes = biscuit::serialize(big);
    // Guards the premise: if the token were smaller, the two full reads expected next would no
    // longer be about size.
    ASSERT_GT(bigBytes.size(), 16'384u);
    EXPECT_EQ(fullReads([&] {
                  ASSERT_EQ(outcome(bigBytes, RealmTokenShape::message), Outcome::ok);
                  ASSERT_EQ(outcome(bigBytes, RealmTokenShape::message), Outcome::ok);
              }),
              2u);
}

// The size bound comes before any parsing: just past it the error is ours,
// at it the parser sees (and refuses) the garbage.
TEST_F(FrameTest, SizeBoundsComeFirst) {
    // An empty token counts as a size failure in both shapes, so it ends in invalidToken and never
    // reaches the parser.
    EXPECT_EQ(outcome(Bytes{}), Outcome::invalidToken);
    EXPECT_EQ(outcome(Bytes{}, RealmTokenShape::message), Outcome::invalidToken);
    // The limits are written as numbers, 16,384 and 2,097,152, so that a change to the header's
    // constants shows up here. Each pair differs by one byte.
    EXPECT_EQ(outcome(Bytes(16'385, 0xff)), Outcome::invalidToken);
    EXPECT_EQ(outcome(Bytes(16'384, 0xff)), Outcome::biscuitError);
    EXPECT_EQ(outcome(Bytes(2'097'153, 0xff), RealmTokenShape::message), Outcome::invalidToken);
    EXPECT_EQ(outcome(Bytes(2'097'152, 0xff), RealmTokenShape::message), Outcome::biscuitError);
    // The realm check precedes even the size check.
    EXPECT_EQ(outcomeOf([&] {
                  // With the right realm these same bytes end in biscuitError, as above. Getting
                  // invalidToken instead shows that the realm was compared before the parser saw
                  // them.
                  readRealmCredential(Bytes(16'384, 0xff), realm_.rootText, "other", testNow,
                                      RealmTokenShape::credential, RealmCredentialKind::device);
              }),
              Outcome::invalidToken);
}

// Starts from one accepted message and varies its form: sealed or not, the number of blocks, and
// who signed the appended block. All signatures in these tokens are correct except in the token
// edited on the wire.
TEST_F(FrameTest, Shapes) {
    const Bytes credential = realm_.issue(realm_.deviceCredential(), RealmCredentialKind::device);
    const auto& device = realm_.device.privateKey();
    const Bytes sealedMessage = message(credential, device);
    const auto stranger = crypto::P256PrivateKey::generate();
    auto twice = biscuit::appendThirdParty(biscuit::parseAndVerify(credential, realm_.root.publicKey()),
                                           messageFacts_, device);
    // Two message blocks, both signed by the right device and then sealed: the token is refused
    // for having three blocks instead of two.
    twice = biscuit::seal(biscuit::appendThirdParty(twice, messageFacts_, device));

    EXPECT_EQ(outcome(sealedMessage, RealmTokenShape::message), Outcome::ok);
    EXPECT_EQ(outcome(sealedMessage, RealmTokenShape::credential), Outcome::invalidToken);
    EXPECT_EQ(outcome(credential, RealmTokenShape::message), Outcome::invalidToken);
    // A credential must stay unsealed, because minting has to append a block to it. Sealing alone
    // makes it unacceptable, even though its facts are unchanged.
    EXPECT_EQ(outcome(biscuit::serialize(biscuit::seal(biscuit::parseAndVerify(credential, realm_.root.publicKey())))),
              Outcome::invalidToken);
    EXPECT_EQ(outcome(message(credential, device, false), RealmTokenShape::message), Outcome::invalidToken);
    EXPECT_EQ(outcome(biscuit::serialize(twice), RealmTokenShape::message), Outcome::invalidToken);
    EXPECT_EQ(outcome(message(credential, stranger), RealmTokenShape::message), Outcome::invalidToken);

    // Past the Biscuit layer's block ceiling the token is refused there, before
    // its signatures, as any token the layer cannot take.
    auto longest = biscuit::parseAndVerify(credential, realm_.root.publicKey());
    // Fills the token up to exactly the ceiling. The Biscuit layer still takes it, so the refusal
    // that follows is the frame's own shape rule, invalidToken.
    while (longest.blockCount() < biscuit::maximumTokenBlocks)
        longest = biscuit::appendThirdParty(longest, messageFacts_, device);
    const Bytes longestBytes = biscuit::serialize(biscuit::seal(longest));
    EXPECT_EQ(outcome(longestBytes, RealmTokenShape::message), Outcome::invalidToken);
    auto wire = biscuit::proto::decodeBiscuit(longestBytes);
    // Repeats the last block in the decoded wire form to get one past the ceiling. The copy needs
    // no valid signature, since the count is checked before the signatures.
    wire.blocks.push_back(wire.blocks.back());
    EXPECT_EQ(outcome(biscuit::proto::encode(wire), RealmTokenShape::message), Outcome::biscuitError);

    const auto read = this->read(sealedMessage, RealmTokenShape::message);
    EXPECT_EQ(std::vector<Fact>(read.messageFacts().begin(), read.messageFacts().end()), messageFacts_);
}

// Blocks hold facts only; our builder cannot write anything else, so these
// tokens are forged with correct signatures.
TEST_F(FrameTest, BlocksHoldFactsOnly) {
    const std::vector<Fact> credentialFacts = realmCredentialFacts(realm_.deviceCredential(), RealmCredentialKind::device);
    const auto& device = realm_.device.privateKey();
    // Each call starts from a fresh copy of the canonical credential facts and lets the case alter
    // one property, so the cases cannot affect one another.
    const auto authority = [&](std::function<void(ForgedBlock&)> change) {
        ForgedBlock block{credentialFacts};
        change(block);
        return block;
    };
    const auto appended = [&](std::function<void(ForgedBlock&)> change) {
        ForgedBlock block{messageFacts_, 5};
        // The block keeps a pointer to the key, not a copy, so device has to outlive every forged
        // block in the table.
        block.external = &device;
        change(block);
        return block;
    };
    // The unchanged blocks are the control: they show that the forging itself gives acceptable
    // tokens, so the other refusals are due to the change made.
    const auto none = [](ForgedBlock&) {};
    struct Case {
        const char* name;
        std::vector<ForgedBlock> blocks;
        Outcome expected;
    };
    // A context that is present but empty is accepted like a missing one, while any text in it is
    // refused. Rules and checks are refused in the authority block and in the message block alike.
    const Case cases[] = {
        {"forged credential", {authority(none)}, Outcome::ok},
        {"empty context", {authority([](ForgedBlock& b) { b.context = ""; })}, Outcome::ok},
        {"context", {authority([](ForgedBlock& b) { b.context = "ctx"; })}, Outcome::invalidToken},
        {"rule", {authority([](ForgedBlock& b) { b.rules = 1; })}, Outcome::invalidToken},
        {"check", {authority([](ForgedBlock& b) { b.checks = 1; })}, Outcome::invalidToken},
        {"forged message", {authority(none), appended(none)}, Outcome::ok},
        {"message with context", {authority(none), appended([](ForgedBlock& b) { b.context = "ctx"; })},
         Outcome::invalidToken},
        {"message with a rule", {authority(none), appended([](ForgedBlock& b) { b.rules = 1; })},
         Outcome::invalidToken},
        {"message with a check", {authority(none), appended([](ForgedBlock& b) { b.checks = 2; })},
         Outcome::invalidToken},
        // A first-party block shares the authority's symbol table, so it uses
        // default symbols only.
        {"message block without external signature",
         {authority(none), appended([](ForgedBlock& b) {
              b.external = nullptr;
              b.version = 3;
              b.facts = {Fact{"resource", {Term::text("read")}}};
          })},
         Outcome::invalidToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number of blocks decides both whether the forged token is sealed and in which shape
        // it is read: one block is an open credential, two are a sealed message.
        const bool isMessage = c.blocks.size() == 2;
        const Bytes token = forgeToken(realm_.root, c.blocks, isMessage);
        EXPECT_STREQ(outcomeName(outcome(token, isMessage ? RealmTokenShape::message : RealmTokenShape::credential)),
                     outcomeName(c.expected));
    }
    // An external signature on the authority block: the token layer already
    // refuses it, and either way the token is not accepted.
    const Bytes externalAuthority =
        forgeToken(realm_.root, {authority([&](ForgedBlock& b) { b.version = 5; b.external = &device; })}, false);
    // Kept in a variable because two outcomes are acceptable here, and the one that occurred is
    // printed on failure.
    const Outcome externalOutcome = outcome(externalAuthority);
    EXPECT_TRUE(externalOutcome == Outcome::biscuitError || externalOutcome == Outcome::invalidToken)
        << outcomeName(externalOutcome);
}

TEST_F(FrameTest, FactReaders) {
    // The list holds out-of-range integers, a repeated name and a two-term fact on purpose.
    // Building them succeeds; the rules are enforced when they are read.
    const std::vector<Fact> facts{
        realmFact("text", "value"),        realmFact("bytes", ByteView(Bytes{1, 2})),
        realmIntegerFact("top", twoTo53 - 1), realmIntegerFact("over", twoTo53),
        realmIntegerFact("negative", -1),  realmBooleanFact("flag", false),
        realmFact("twice", "a"),           realmFact("twice", "b"),
        Fact{"pair", {Term::integer(1), Term::integer(2)}},
    };
    EXPECT_EQ(realmTextFact("text", facts), "value");
    EXPECT_EQ(realmBytesFact("bytes", facts), (Bytes{1, 2}));
    EXPECT_EQ(realmIntFact("top", facts), twoTo53 - 1);
    EXPECT_FALSE(realmBoolFact("flag", facts));
    // This lookup only requires the name to be unique and allows any number of terms. The one-term
    // rule belongs to the typed readers, which is why the same fact is refused through
    // realmIntFact below.
    EXPECT_EQ(realmFactValues("pair", facts).size(), 2U);

    // Covers a missing name, a repeated name, both ends of the integer range, a wrong term count
    // and wrong term kinds. No kind is converted into another: an integer does not read as a
    // boolean, nor bytes as text.
    const std::function<void()> refused[] = {
        [&] { realmFactValues("missing", facts); },
        [&] { realmFactValues("twice", facts); },
        [&] { realmIntFact("over", facts); },
        [&] { realmIntFact("negative", facts); },
        [&] { realmIntFact("pair", facts); },
        [&] { realmIntFact("text", facts); },
        [&] { realmTextFact("bytes", facts); },
        [&] { realmBytesFact("text", facts); },
        [&] { realmBoolFact("top", facts); },
        [&] { realmBoolFact("text", facts); },
    };
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        // The cases have no names, so the index into the list identifies the failing one, counting
        // from 0.
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomeOf(refused[i]), Outcome::invalidToken);
    }
}

TEST_F(FrameTest, FactSetAcceptance) {
    const Fact a = realmFact("a", "1");
    const Fact b = realmFact("b", "1");
    const Fact c = realmIntegerFact("a", 1);  // same name, other term kind
    const auto check = [](std::vector<Fact> block, std::vector<Fact> expected) {
        return outcomeOf([&] { requireRealmFactSet(block, expected); });
    };
    // The same facts in another order are accepted, since the comparison is between sets.
    EXPECT_EQ(check({a, b}, {b, a}), Outcome::ok);
    EXPECT_EQ(check({a, b}, {a, b, c}), Outcome::invalidToken);
    // Both lists have three facts and every fact of the block is expected, so neither the count
    // nor a lookup of each fact would notice that c is missing. Only the rule against duplicates
    // does.
    EXPECT_EQ(check({a, a, b}, {a, b, c}), Outcome::invalidToken);
    // Even two identical lists are refused when a fact occurs twice.
    EXPECT_EQ(check({a, a}, {a, a}), Outcome::invalidToken);
    // The counts agree and nothing repeats, but c is not expected: it shares its name and digit
    // with a, and differs in holding an integer instead of a text.
    EXPECT_EQ(check({a, c}, {a, b}), Outcome::invalidToken);
}

TEST(RealmFactText, Rule) {
    const std::string e = "\xc3\xa9";  // two UTF-8 bytes
    // 256 two-byte characters make exactly 512 bytes and pass; one more gives 514 bytes and fails,
    // although that is only 257 characters. The limit therefore counts bytes.
    std::string accent256;
    for (int i = 0; i < 256; ++i) accent256 += e;
    // The explicit length 3 keeps the NUL inside the string; without it the constructor would stop
    // there and test just "a". The byte 0xc3 alone is the start of a two-byte sequence that never
    // ends.
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"a", true},
        {std::string(512, 'a'), true},
        {std::string(513, 'a'), false},
        {accent256, true},
        {accent256 + e, false},
        {std::string("a\0b", 3), false},
        {"\xff", false},
        {"\xc3", false},
        {"\xed\xa0\x80", false},  // a surrogate
        {"*", true},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isRealmFactText(text), expected);
    }
}

// Adds nothing to the fixture; it gives the minting tests a suite name of their own.
class MintTest : public FrameTest {};

TEST_F(MintTest, MintsASealedMessageOnTheCredential) {
    const Bytes credential = realm_.issue(realm_.deviceCredential(), RealmCredentialKind::device);
    // Stays empty unless the callback runs, so the comparison with it below also proves that the
    // checks were called.
    std::optional<RealmCredential> seen;
    const auto minted = mintRealmMessage(credential, RealmCredentialKind::device, realm_.device, realm_.rootText,
                                         realm_.rootText, testNow, messageFacts_,
                                         [&](const RealmCredential& read) { seen = read; });
    EXPECT_EQ(minted.credential, realm_.deviceCredential());
    EXPECT_EQ(seen, realm_.deviceCredential());

    // The minted bytes go back through the reader, so minting and reading are tested against each
    // other.
    const auto read = this->read(minted.token, RealmTokenShape::message);
    EXPECT_TRUE(read.token.sealed());
    // Facts come out in the order they were written.
    EXPECT_EQ(std::vector<Fact>(read.messageFacts().begin(), read.messageFacts().end()), messageFacts_);
    // Dereferencing the key is fine here because a token read in message shape has an external
    // signature on its appended block.
    EXPECT_EQ(read.token.block(1).externalKey->algorithm, biscuit::Algorithm::secp256r1);

    const auto digest = crypto::sha256(minted.token);
    // The digest covers the sealed token's exact bytes. The hash result is copied into Bytes
    // because the two types do not compare directly.
    EXPECT_EQ(realmTokenDigest(minted.token), Bytes(digest.begin(), digest.end()));
}

// The last case uses the stranger's key again on purpose. If the signer were compared before the
// checks ran, the call would end with the signer's refusal, so the logic_error shows the order.
TEST_F(MintTest, RefusesAnotherSignerAndPassesOnTheChecksFailure) {
    const Bytes credential = realm_.issue(realm_.deviceCredential(), RealmCredentialKind::device);
    // A valid signing key that simply is not the one named in the credential.
    const ApproverSigningKey stranger{crypto::P256PrivateKey::generate()};
    EXPECT_EQ(outcomeOf([&] {
                  mintRealmMessage(credential, RealmCredentialKind::device, stranger, realm_.rootText,
                                   realm_.rootText, testNow, messageFacts_);
              }),
              Outcome::invalidToken);
    // A routing credential is not read as a device credential.
    const Bytes routing = realm_.issue(realm_.routingCredential(), RealmCredentialKind::routing);
    EXPECT_EQ(outcomeOf([&] {
                  mintRealmMessage(routing, RealmCredentialKind::device, realm_.device, realm_.rootText,
                                   realm_.rootText, testNow, messageFacts_);
              }),
              Outcome::invalidToken);
    // The token's own checks run on the credential read, before the signer check.
    EXPECT_THROW(mintRealmMessage(credential, RealmCredentialKind::device, stranger, realm_.rootText,
                                  realm_.rootText, testNow, messageFacts_,
                                  [](const RealmCredential&) { throw std::logic_error("check failed"); }),
                 std::logic_error);
}

}  // namespace
}  // namespace velthor::identity
