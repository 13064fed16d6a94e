/*
 * Checks the values that push registration stores and sends: token hex, status names,
 * subscriptions, the journal record, its key and retirements. Encoders are held to one exact text,
 * while decoders must take that text back to an equal value and throw on malformed input. For the
 * journal key the text matters twice, since the file name is the SHA-256 digest of its canonical
 * JSON, so a single changed character leads to another file. The tests share no state and can run
 * in any order.
 */
#include "core/approval/push_registration.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/approval/push_retirements.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::approval {
namespace {

using schema::JsonDecodingError;

TEST(PushTokenHexTest, EachByteIsTwoLowercaseDigitsAndOptionalTokensNeed32To256Bytes) {
    // Every byte gives two digits with the high one first, so 0x0a keeps its leading zero and 0x00
    // becomes 00. No length is checked here; that is left to optionalTokenHex.
    EXPECT_EQ(pushTokenHex(Bytes{0x0a, 0xff, 0x00, 0x9c}), "0aff009c");
    EXPECT_EQ(pushTokenHex(Bytes{}), "");

    EXPECT_FALSE(optionalTokenHex(std::nullopt));
    // One byte short and one byte too long give nullopt, not a shortened text or an exception.
    // Both limits belong to the range, as the 32 and 256 byte cases show; 256 bytes make 512
    // digits.
    EXPECT_FALSE(optionalTokenHex(Bytes(31, 1)));
    EXPECT_FALSE(optionalTokenHex(Bytes(257, 1)));
    ASSERT_TRUE(optionalTokenHex(Bytes(32, 0x0a)));
    std::string expected;
    for (int i = 0; i < 32; ++i) {
        expected += "0a";
    }
    EXPECT_EQ(*optionalTokenHex(Bytes(32, 0x0a)), expected);
    EXPECT_EQ(optionalTokenHex(Bytes(256, 0xee))->size(), 512u);
}

TEST(RealmPushStatusTest, CodesAsItsCaseNameAndRefusesOtherTexts) {
    EXPECT_EQ(schema::encodeJsonText(protocol::RealmPushStatus::unregisterPending), "\"unregisterPending\"");
    EXPECT_EQ(schema::decodeJsonText<protocol::RealmPushStatus>("\"registered\""), protocol::RealmPushStatus::registered);
    // Names are matched by exact case, and an unknown one throws instead of falling back to some
    // default status.
    EXPECT_THROW(schema::decodeJsonText<protocol::RealmPushStatus>("\"Registered\""), JsonDecodingError);
    EXPECT_THROW(schema::decodeJsonText<protocol::RealmPushStatus>("\"unknown\""), JsonDecodingError);
}

// The machine depends on this equality: beginning a removal compares the last confirmed target
// with the unregistration it would send, and sees nothing left to do if they are equal. If the
// environment or the presentation were left out, an unregistration for sandbox could pass for one
// for production.
TEST(PushSubscriptionTest, UnregistrationsAreEqualOnlyForTheSameEnvironmentAndPresentation) {
    const auto production = PushSubscription::unregistration("production", RealmPushPresentation::sound);
    EXPECT_EQ(production, PushSubscription::unregistration("production", RealmPushPresentation::sound));
    EXPECT_NE(production, PushSubscription::unregistration("sandbox", RealmPushPresentation::sound));
    EXPECT_NE(production, PushSubscription::unregistration("production", RealmPushPresentation::alert));
    EXPECT_EQ(production.push, "");
    EXPECT_FALSE(production.activity);
    EXPECT_FALSE(production.activityUpdate);
}

TEST(JournalTest, StoredFormIsTheCompactRecordInFieldOrder) {
    const Journal journal{"production", 500, false};
    // The text is compared character by character, so a new field, another order or added spaces
    // would show here.
    EXPECT_EQ(encodeJournal(journal), R"({"environment":"production","issuedAt":500,"pendingUnregister":false})");
    EXPECT_EQ(decodeJournal(encodeJournal(journal)), journal);
    // Reading is more lenient than writing in two points: the members may come in any order, and
    // an unknown one is skipped. 0 is the lowest issue time allowed.
    EXPECT_EQ(decodeJournal(R"({"pendingUnregister":true,"issuedAt":0,"environment":"sandbox","extra":1})"),
              (Journal{"sandbox", 0, true}));
}

// A stored journal is read strictly: anything but the exact record shape, and
// any issue time outside 0 ... 2^53 - 1, is refused rather than guessed at.
TEST(JournalTest, DecodingIsStrict) {
    const std::string largest = std::to_string(maximumPushIssueTime);
    const std::string pastLargest = std::to_string(maximumPushIssueTime + 1);
    const std::string int64Max = std::to_string(std::numeric_limits<std::int64_t>::max());
    // The texts cover, in turn, a missing member, a wrong type, a time out of range, a repeated
    // key, text after the record, a cut-off record, and a top level that is not an object. 500.5
    // must not be rounded, 0 must not pass for false, and the number with 23 digits does not fit
    // an int64, so it must be refused, not wrapped.
    const std::vector<std::string> refused = {
        R"({"environment":"production","issuedAt":500})",
        R"({"environment":"production","pendingUnregister":false})",
        R"({"issuedAt":500,"pendingUnregister":false})",
        R"({"environment":1,"issuedAt":500,"pendingUnregister":false})",
        R"({"environment":"production","issuedAt":"500","pendingUnregister":false})",
        R"({"environment":"production","issuedAt":500.5,"pendingUnregister":false})",
        R"({"environment":"production","issuedAt":500,"pendingUnregister":0})",
        R"({"environment":null,"issuedAt":500,"pendingUnregister":false})",
        R"({"environment":"production","issuedAt":-1,"pendingUnregister":false})",
        R"({"environment":"production","issuedAt":)" + pastLargest + R"(,"pendingUnregister":false})",
        R"({"environment":"production","issuedAt":)" + int64Max + R"(,"pendingUnregister":false})",
        R"({"environment":"production","issuedAt":99999999999999999999999,"pendingUnregister":false})",
        R"({"environment":"production","issuedAt":500,"issuedAt":1,"pendingUnregister":false})",
        R"({"environment":"production","issuedAt":500,"pendingUnregister":false} {})",
        R"({"environment":"production","issuedAt":500,"pendingUnregister":false)",
        R"([{"environment":"production","issuedAt":500,"pendingUnregister":false}])",
        R"("production")",
        "",
    };
    for (const auto& text : refused) {
        EXPECT_THROW(decodeJournal(text), JsonDecodingError) << text;
    }
    // The limit itself is accepted, which together with `pastLargest` above pins the bound to the
    // exact number.
    EXPECT_EQ(decodeJournal(R"({"environment":"production","issuedAt":)" + largest + R"(,"pendingUnregister":false})")
                  .issuedAt,
              maximumPushIssueTime);
}

TEST(JournalTest, DeeplyNestedOrRepeatedKeysInsideIgnoredMembersAreRefusedToo) {
    std::string deep = R"({"environment":"production","issuedAt":1,"pendingUnregister":false,"x":)";
    // Forty arrays inside one another, all closed again, so the text is well-formed JSON and just
    // its depth can be the reason to refuse it. An ignored member is therefore still parsed under
    // the full rules.
    deep += std::string(40, '[') + std::string(40, ']') + "}";
    EXPECT_THROW(decodeJournal(deep), JsonDecodingError);
    EXPECT_THROW(decodeJournal(R"({"environment":"production","issuedAt":1,"pendingUnregister":false,"x":{"a":1,"a":2}})"),
                 JsonDecodingError);
}

TEST(JournalKeyTest, JsonNeedsAllThreeKeysAndCodesTheDeviceKeyAsPaddedBase64) {
    // The bytes fb ff are chosen because their base64 text, +/8=, holds both characters that
    // differ in the URL alphabet and also needs padding. The form -_8 of the same bytes is refused
    // below. The slash stays unescaped in this encoding, unlike in the canonical text used for
    // file names.
    const JournalKey key{"realm", "https://a.test", Bytes{0xfb, 0xff}};
    EXPECT_EQ(schema::encodeJsonText(key), R"({"devicePublicKey":"+/8=","origin":"https://a.test","realm":"realm"})");
    EXPECT_EQ(schema::decodeJsonText<JournalKey>(schema::encodeJsonText(key)), key);
    EXPECT_THROW(schema::decodeJsonText<JournalKey>(R"({"realm":"r","origin":"o"})"), JsonDecodingError);
    EXPECT_THROW(schema::decodeJsonText<JournalKey>(R"({"realm":"r","origin":"o","devicePublicKey":"-_8"})"),
                 JsonDecodingError);
}

// The file name vector was computed outside this code with:
//   python3 -c 'import json,hashlib,base64
//   key={"realm":"28Yx1TSo5qR4xKvGnbqRUHv1Z2Hs7RbVjK4pyjR3VxJRd",
//        "origin":"https://broker.velthor.test/relay",
//        "devicePublicKey":base64.b64encode(bytes([0x02]+[0xfb]*32)).decode()}
//   t=json.dumps(key,sort_keys=True,separators=(",",":"),ensure_ascii=False).replace("/","\\/")
//   print(t); print(hashlib.sha256(t.encode()).hexdigest())'
TEST(JournalKeyTest, FileNameIsTheDigestOfTheCanonicalJsonWithEscapedSlashes) {
    // One byte 0x02 and 32 bytes 0xfb make 33 bytes, which divide by three, so the base64 text has
    // 44 characters and no padding.
    Bytes device{0x02};
    device.insert(device.end(), 32, 0xfb);
    const JournalKey key{"28Yx1TSo5qR4xKvGnbqRUHv1Z2Hs7RbVjK4pyjR3VxJRd", "https://broker.velthor.test/relay", device};
    EXPECT_EQ(canonicalJournalKeyJSON(key),
              R"({"devicePublicKey":"Avv7+\/v7+\/v7+\/v7+\/v7+\/v7+\/v7+\/v7+\/v7+\/v7+\/v7",)"
              R"("origin":"https:\/\/broker.velthor.test\/relay","realm":"28Yx1TSo5qR4xKvGnbqRUHv1Z2Hs7RbVjK4pyjR3VxJRd"})");
    EXPECT_EQ(journalFileName(key), "8bd397d3891c13056afba184fa148c247dda76de0bea97bd03f96333279eaf6d.json");

    // One changed bit in the last byte must change the digest, so that keys which differ just in
    // the device do not share a journal file.
    JournalKey other = key;
    other.devicePublicKey.back() = 0xfa;
    EXPECT_NE(journalKeyHash(other), journalKeyHash(key));
}

TEST(JournalKeyTest, CanonicalTextEscapesAsTheOriginalEncoder) {
    const JournalKey key{"q\"b\\s\x01\t\xc3\xa9", "o", Bytes{}};
    EXPECT_EQ(canonicalJournalKeyJSON(key), "{\"devicePublicKey\":\"\",\"origin\":\"o\",\"realm\":\"q\\\"b\\\\s\\u0001\\t\xc3\xa9\"}");
    // 0xff cannot occur in UTF-8, and ed a0 80 would be a lone surrogate. Both throw, because
    // putting a replacement character in their place could give two different keys the same text
    // and so the same file name.
    EXPECT_THROW(canonicalJournalKeyJSON(JournalKey{"bad \xff", "o", Bytes{}}), schema::JsonEncodingError);
    EXPECT_THROW(canonicalJournalKeyJSON(JournalKey{"\xed\xa0\x80", "o", Bytes{}}), schema::JsonEncodingError);
}

TEST(RealmPushRetirementTest, JsonRoundTripsAndStoredTimesAreRangeChecked) {
    // The expiry is derived from the issue time: 1'000 + 900 seconds = 1'900.
    const auto retirement = RealmPushRetirement::make(1'000, JournalKey{"r", "https://o.test", Bytes{1, 2}}, Bytes{9});
    EXPECT_EQ(retirement.expiresAt, 1'900);
    EXPECT_EQ(encodeRetirement(retirement),
              R"({"expiresAt":1900,"issuedAt":1000,"key":{"devicePublicKey":"AQI=","origin":"https://o.test","realm":"r"},"proof":"CQ=="})");
    EXPECT_EQ(decodeRetirement(encodeRetirement(retirement)), retirement);

    // The key is complete here, so the negative expiry is the reason to refuse. In the next text
    // the times are fine and the key lacks its devicePublicKey.
    EXPECT_THROW(decodeRetirement(R"({"expiresAt":-5,"issuedAt":1000,"key":{"devicePublicKey":"","origin":"o","realm":"r"},"proof":""})"),
                 JsonDecodingError);
    EXPECT_THROW(decodeRetirement(R"({"expiresAt":1900,"issuedAt":1000,"key":{"origin":"o","realm":"r"},"proof":""})"),
                 JsonDecodingError);
    // Times passed in by code are refused with std::out_of_range, not with the decoding error used
    // for stored text. Both ends are tried one step outside the range.
    EXPECT_THROW(RealmPushRetirement::make(maximumPushIssueTime + 1, JournalKey{}, Bytes{}), std::out_of_range);
    EXPECT_THROW(RealmPushRetirement::make(-1, JournalKey{}, Bytes{}), std::out_of_range);
}

}  // namespace
}  // namespace velthor::core::approval
