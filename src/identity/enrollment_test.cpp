/*
 * Takes enrollment envelopes apart layer by layer and checks which error each kind of damage
 * gives. The fixture issues one valid envelope; tests either edit its outer JSON or build a new
 * envelope around a changed signed document or document text, sealed to the same device so that
 * opening gets as far as the layer under test. Failures are compared as the texts that failureOf
 * returns, with "ok" for success. Separate tests cover the document's JSON form, the wiping
 * base64url decoder and the general relay envelope.
 */
#include "identity/enrollment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hpke.hpp"
#include "identity/enrollment_test_support.hpp"
#include "schema/json_codec.hpp"

namespace velthor::identity {
namespace {

using namespace testing;
using schema::Json;

// Holds a realm, a device and an envelope issued for that device. The test framework builds a new
// fixture for each test, so keys and envelope are not shared between tests. The helpers work from
// the outside in: edited() changes the envelope JSON, sealedSigned() replaces the signed document,
// and sealedDocument() replaces the document text D and signs it.
class EnrollmentEnvelope : public ::testing::Test {
protected:
    // The order of these three members matters: the envelope's initializer uses both the realm and
    // the device.
    EnrollmentRealm realm;
    ApproverSigningKey device{crypto::P256PrivateKey::generate()};
    std::string envelope = realm.issue(device.identity().publicKeyBase58(),
                                       {RealmRole::requester, RealmRole::approver}, "ops_service_token");

    // Returns only the outcome as text and drops the document; a test that needs the content calls
    // issuedDocument().
    std::string open(std::string_view text) const {
        return failureOf([&] { (void)openRealmEnrollmentEnvelope(bytesOf(text), device); });
    }

    // The issued envelope's JSON with one change.
    std::string edited(const std::function<void(Json&)>& edit) const {
        // Writing the JSON out again does no harm by itself: the signature lies inside the
        // ciphertext and the seal uses empty aad, so neither depends on the outer key order or
        // spacing.
        Json json = schema::parseJsonText(envelope);
        edit(json);
        return json.dump();
    }

    // The document the issuer wrote, as the device reads it back.
    RealmEnrollmentDocument issuedDocument() const { return openRealmEnrollmentEnvelope(bytesOf(envelope), device); }

    // An envelope for this device around the given signed-document text.
    std::string sealedSigned(std::string_view signedText) const {
        // Takes any text, even one that is not JSON. Because the seal is valid for this device, a
        // failure on opening comes from the layers inside it.
        return sealRealmEnrollmentEnvelope(bytesOf(signedText), device.privateKey().publicKey());
    }

    // An envelope around document text D signed by `signer` (the realm root by
    // default).
    std::string sealedDocument(std::string_view documentText, const crypto::P256PrivateKey* signer = nullptr) const {
        // The same bytes are signed and embedded. The reader verifies over the decoded bytes, so
        // encoding the document a second time between the two steps could break the signature.
        const Bytes d = bytesOf(documentText);
        const auto signature = (signer ? *signer : realm.root).sign(d);
        const base::SecretBytes signedText = encodeSignedRealmEnrollment(d, signature);
        return sealedSigned(signedText.view());
    }
};

TEST_F(EnrollmentEnvelope, OpensForItsDeviceWithTheDocumentAsIssued) {
    const RealmEnrollmentDocument document = issuedDocument();
    EXPECT_EQ(document.realm, realm.rootText);
    EXPECT_EQ(document.rootPublicKey, realm.rootText);
    EXPECT_EQ(document.origin, enrollmentOrigin);
    // Compares the texts, and so also pins the unpadded encoding and the 65-byte X9.63 form.
    EXPECT_EQ(document.requestPublicKey, base::encodeBase64URL(realm.requestPublicKey()));
    const base::SecretBytes requestScalar = realm.requestPrivateKey();
    EXPECT_EQ(document.requestPrivateKey, base::encodeBase64URL(requestScalar.span()));
    EXPECT_EQ(document.serviceAccountToken, "ops_service_token") << "opening keeps the token";
    EXPECT_FALSE(document.sshKeys.has_value());
}

// Every fault found before the key agreement is reported as unreadable, except an enc that decodes
// but is no curve point, which keeps the crypto layer's error.
TEST_F(EnrollmentEnvelope, OuterLayerFailuresAreUnreadable) {
    const Json parsed = schema::parseJsonText(envelope);
    // The valid text is kept so that the padding row differs from it by a single "=" and can fail
    // on nothing else.
    const std::string enc = parsed["enc"];
    struct Case {
        const char* name;
        std::string text;
        std::string failure;
    };
    // The byte 0xff never occurs in UTF-8, and "+" belongs to the standard base64 alphabet but not
    // to the URL one. The "enc no point" row uses 65 bytes of 0x04: length and leading byte are
    // right for an uncompressed point, so decoding succeeds and only the curve check refuses it.
    const Case cases[] = {
        {"not JSON", "paste the enrollment here", "enrollment.unreadable"},
        {"a JSON array", "[]", "enrollment.unreadable"},
        {"not UTF-8", "{\"version\":3,\"enc\":\"\xff\"}", "enrollment.unreadable"},
        {"version 2", edited([](Json& j) { j["version"] = 2; }), "enrollment.unreadable"},
        {"version as text", edited([](Json& j) { j["version"] = "3"; }), "enrollment.unreadable"},
        {"version missing", edited([](Json& j) { j.erase("version"); }), "enrollment.unreadable"},
        {"ciphertext missing", edited([](Json& j) { j.erase("ciphertext"); }), "enrollment.unreadable"},
        {"enc with padding", edited([&](Json& j) { j["enc"] = enc + "="; }), "enrollment.unreadable"},
        {"enc empty", edited([](Json& j) { j["enc"] = ""; }), "enrollment.unreadable"},
        {"ciphertext with +", edited([](Json& j) { j["ciphertext"] = "AB+C"; }), "enrollment.unreadable"},
        {"enc no point", edited([](Json& j) { j["enc"] = base::encodeBase64URL(Bytes(65, 0x04)); }), "crypto"},
        {"unknown keys are ignored", edited([](Json& j) { j["note"] = "hello"; }), "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open(c.text), c.failure);
    }
}

TEST_F(EnrollmentEnvelope, TheSizeLimitIsAppliedBeforeParsing) {
    // White space keeps the JSON valid: only the size differs.
    std::string exact = envelope;
    // The issuer refuses anything over the limit, so this subtraction cannot wrap. The text ends
    // up at exactly 32768 bytes, the largest size accepted, and one more space makes it 32769.
    exact.append(maximumRealmEnrollmentEnvelopeBytes - exact.size(), ' ');
    EXPECT_EQ(open(exact), "ok");
    EXPECT_EQ(open(exact + " "), "enrollment.unreadable");
}

TEST_F(EnrollmentEnvelope, OnlyItsOwnDeviceOpensIt) {
    // HPKE open cannot tell a wrong recipient key from altered ciphertext, since both fail
    // authentication. That is why both halves of this test expect the same error.
    const ApproverSigningKey other{crypto::P256PrivateKey::generate()};
    EXPECT_EQ(failureOf([&] { (void)openRealmEnrollmentEnvelope(bytesOf(envelope), other); }),
              "enrollment.forAnotherDevice");

    Bytes ciphertext = decodeBase64URL(schema::parseJsonText(envelope)["ciphertext"].get<std::string>());
    // Flipping one bit of the decoded bytes keeps the length and the base64url text valid, so the
    // outer checks still pass.
    ciphertext[ciphertext.size() / 2] ^= 0x01;
    EXPECT_EQ(open(edited([&](Json& j) { j["ciphertext"] = base::encodeBase64URL(ciphertext); })),
              "enrollment.forAnotherDevice");
}

TEST_F(EnrollmentEnvelope, InnerLayersAreCheckedAndSignedBytesTravelUnchanged) {
    // The document is encoded again here, and every row below signs or embeds this new text.
    // Nothing relies on it being equal to the issuer's bytes.
    const base::SecretBytes d = encodeRealmEnrollmentDocument(issuedDocument());
    const std::string documentText(d.view());
    std::string alteredText = documentText;
    // Swaps five characters for five, so the altered text is still a valid document and only the
    // signature can give it away. The search has to find its text, because replace throws when
    // given npos.
    alteredText.replace(alteredText.find("relay.example"), 5, "relaz");
    const auto otherRoot = crypto::P256PrivateKey::generate();
    const auto signature = realm.root.sign(d);

    // Both variants are signed by the real root, but the reader takes the verification key from
    // the document itself and fails before it can check the signature. This one is good base58 of
    // a point off the curve, giving a crypto error; the next has a trailing space and fails as
    // text.
    RealmEnrollmentDocument offCurveRoot = issuedDocument();
    offCurveRoot.rootPublicKey = base58Encode(offCurveCompressedPoint());
    RealmEnrollmentDocument badRootText = issuedDocument();
    badRootText.rootPublicKey = realm.rootText + " ";

    // The same document with its keys in another order and with spaces: the
    // reader verifies the bytes it got, it does not re-encode them.
    Json reordered = schema::parseJsonText(documentText);
    std::string respaced = "{ ";
    for (auto it = reordered.items().begin(); it != reordered.items().end(); ++it) {
        // Only the opening "{ " has two characters, so a longer text means a key was already
        // written and a separator is due. Two keys come out as { "a" : 1 , "b" : 2 }.
        if (respaced.size() > 2) respaced += " , ";
        respaced = respaced + Json(it.key()).dump() + " : " + it.value().dump();
    }
    respaced += " }";

    struct Case {
        const char* name;
        std::string envelope;
        std::string failure;
    };
    // The rows go from the signed document's JSON through its base64url texts, the document's JSON
    // and the root key to the signature. A signature of the wrong length is a crypto error, while
    // one of the right length that does not verify is invalidToken. The otherRoot row fails
    // because the document still names the realm's root.
    const Case cases[] = {
        {"signed document not JSON", sealedSigned("not json"), "json"},
        {"signed document without signature",
         sealedSigned("{\"document\":\"" + base::encodeBase64URL(d) + "\"}"), "json"},
        {"document text padded",
         sealedSigned("{\"document\":\"" + base::encodeBase64URL(d) + "=\",\"signature\":\"" +
                      base::encodeBase64URL(signature) + "\"}"),
         "identity.invalidBiscuitEncoding"},
        {"signature text padded",
         sealedSigned("{\"document\":\"" + base::encodeBase64URL(d) + "\",\"signature\":\"" +
                      base::encodeBase64URL(signature) + "=\"}"),
         "identity.invalidBiscuitEncoding"},
        {"document is no enrollment document", sealedDocument("{\"realm\":\"r\"}"), "json"},
        {"root key text not canonical", sealedDocument(encodeRealmEnrollmentDocument(badRootText).view()),
         "identity.invalidRootPublicKey"},
        {"root key not on the curve", sealedDocument(encodeRealmEnrollmentDocument(offCurveRoot).view()), "crypto"},
        {"signature of 63 bytes",
         sealedSigned(encodeSignedRealmEnrollment(d, Bytes(signature.begin(), signature.end() - 1)).view()),
         "crypto"},
        {"one byte of the document changed",
         sealedSigned(encodeSignedRealmEnrollment(bytesOf(alteredText), signature).view()),
         "protocol.invalidToken"},
        {"signed by another root key", sealedDocument(documentText, &otherRoot), "protocol.invalidToken"},
        {"other key order and spacing, signed as sent", sealedDocument(respaced), "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open(c.envelope), c.failure);
    }
}

TEST(RealmEnrollmentDocumentJson, OptionalKeysAreOmittedOrReadFromNullAndUnknownKeysIgnored) {
    // The JSON layer does not check what the texts mean, so "realm" can stand in for a key here.
    RealmEnrollmentDocument document;
    document.realm = "realm";
    document.origin = "https://relay.example.com";
    document.rootPublicKey = "realm";
    document.credential = "AAAA";
    document.requestPublicKey = "BBBB";
    document.routingCredential = "CCCC";
    const Json written = schema::encodeJson(document);
    // Six is the number of required keys: an absent optional is left out and not written as null.
    EXPECT_EQ(written.size(), 6U);
    EXPECT_FALSE(written.contains("requestPrivateKey"));

    Json read = written;
    read["requestPrivateKey"] = nullptr;
    read["serviceAccountToken"] = nullptr;
    // "AAEC" is the base64url text of the bytes 0, 1, 2, which the decoded bookmark must hold.
    read["sshKeys"] = Json::array({Json{{"vault", "v"}, {"item", "i"}, {"publicKey", "AAEC"}, {"title", "t"}}});
    read["futureKey"] = 1;
    const auto decoded = schema::decodeJson<RealmEnrollmentDocument>(read);
    EXPECT_FALSE(decoded.requestPrivateKey.has_value());
    EXPECT_FALSE(decoded.serviceAccountToken.has_value());
    ASSERT_TRUE(decoded.sshKeys.has_value());
    EXPECT_EQ(decoded.sshKeys->at(0).publicKey, (Bytes{0, 1, 2}));

    Json missing = written;
    // Only the optional keys may be missing; a required one gives the decoder's error.
    missing.erase("routingCredential");
    EXPECT_EQ(failureOf([&] { (void)schema::decodeJson<RealmEnrollmentDocument>(missing); }), "json");
}

// Runs both decoders on the same texts and demands the same outcome, so a rule changed in only one
// of them shows up here without an expected value per text.
TEST(DecodeSecretBase64URL, AgreesWithTheStrictReader) {
    // Covers padding, both base64 alphabets, a space and awkward lengths. A lone "A" carries 6
    // bits, too few for a byte, and "AB" carries 12, leaving four unused bits that are not all
    // zero.
    const std::string texts[] = {"", "=", "AA==", "AA", "A", "AB+C", "AB/C", "A B", "-_-_", "AAAA", "AB", "3q2-7w"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Stays empty when decoding throws, so the last comparison also holds for texts that both
        // decoders refuse.
        std::optional<Bytes> expected;
        const std::string expectedFailure = failureOf([&] { expected = decodeBase64URL(text); });
        std::optional<Bytes> actual;
        EXPECT_EQ(failureOf([&] {
                      const base::SecretBytes secret = decodeSecretBase64URL(text);
                      actual = Bytes(secret.begin(), secret.end());
                  }),
                  expectedFailure);
        EXPECT_EQ(actual, expected);
    }
}

TEST(SealRelayEnvelope, SealsTokensOfOneTo16384BytesToAnX963Key) {
    const auto recipient = crypto::P256PrivateKey::generate();
    const auto x963 = recipient.publicKey().x963();
    const Bytes key(x963.begin(), x963.end());
    const auto compressed = recipient.publicKey().compressed();
    const Bytes info = bytesOf("velthor/v3/test");
    const Bytes aad = bytesOf("bound");
    // Has the length of an X9.63 key, so it gets past a length check and has to be refused as a
    // point.
    Bytes offCurve(65, 0x04);

    struct Case {
        const char* name;
        Bytes token;
        Bytes key;
        std::string failure;
    };
    // Both ends of the upper limit are tried, 16384 and 16385 bytes. Bad lengths and bad keys
    // share one error, so callers cannot tell from it which input was wrong.
    const Case cases[] = {
        {"empty token", Bytes{}, key, "identity.invalidGrantDecision"},
        {"16385 bytes", Bytes(16385, 1), key, "identity.invalidGrantDecision"},
        {"compressed key", Bytes(10, 1), Bytes(compressed.begin(), compressed.end()), "identity.invalidGrantDecision"},
        {"key not on the curve", Bytes(10, 1), offCurve, "identity.invalidGrantDecision"},
        {"16384 bytes", Bytes(16384, 7), key, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<RelayEnvelope> sealed;
        EXPECT_EQ(failureOf([&] { sealed = VelthorIdentity::sealRelayEnvelope(c.token, c.key, info, aad); }),
                  c.failure);
        if (!sealed) continue;
        // Opening needs the same info and aad as sealing, since HPKE binds both, so getting the
        // token back shows that they were passed through in their proper places.
        const base::SecretBytes opened = crypto::hpke::open(recipient, decodeBase64URL(sealed->enc), info, aad,
                                                                decodeBase64URL(sealed->ciphertext));
        EXPECT_EQ(Bytes(opened.begin(), opened.end()), c.token);
        const Json json = schema::encodeJson(*sealed);
        EXPECT_EQ(json.size(), 2U);
        EXPECT_TRUE(json.contains("ciphertext") && json.contains("enc"));
        EXPECT_EQ(schema::decodeJson<RelayEnvelope>(json), *sealed);
    }
}

}  // namespace
}  // namespace velthor::identity
