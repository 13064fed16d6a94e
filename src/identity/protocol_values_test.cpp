/*
 * Checks the value types that realm requests, replies and cancellations are built from. Values are
 * put together by hand from short texts and repeated bytes, without signing or parsing tokens, so
 * a failure points at the value types themselves. Bad input is reported in two ways: a raw text
 * lookup returns an empty optional, while JSON decoding and envelope construction throw. The tests
 * share only the small access builder and keep no state between them.
 */
#include "identity/protocol_values.hpp"

#include <gtest/gtest.h>

#include "identity/credentials.hpp"
#include "schema/json_codec.hpp"

namespace velthor::identity {
namespace {

// The parameters run vault, item, permission, but the aggregate is filled item, permission, vault.
// Both texts are strings, so swapping them would still compile.
RealmAccess access(std::string vault, std::string item, RealmPermission permission) {
    return RealmAccess{std::move(item), permission, std::move(vault)};
}

TEST(RealmEnumerations, RawTextsAreExact) {
    EXPECT_EQ(fromRawValue<RealmResultKind>("ssh_signature"), RealmResultKind::sshSignature);
    EXPECT_EQ(fromRawValue<RealmResultKind>("ssh_key"), RealmResultKind::sshKey);
    // "ssh_sign" is an operation kind, not a result kind, so the near match must fail. Lookup also
    // does no case folding or trimming, as "Approver" and "admin " show below.
    EXPECT_EQ(fromRawValue<RealmResultKind>("ssh_sign"), std::nullopt);
    EXPECT_EQ(fromRawValue<RealmRole>("approver"), RealmRole::approver);
    EXPECT_EQ(fromRawValue<RealmRole>("Approver"), std::nullopt);
    EXPECT_EQ(fromRawValue<RealmRole>("admin "), std::nullopt);
    EXPECT_EQ(fromRawValue<RealmPushPresentation>("sound"), RealmPushPresentation::sound);
    EXPECT_EQ(fromRawValue<RealmOutcome>("Denied"), std::nullopt);
}

TEST(RealmEnumerations, JsonIsTheRawText) {
    EXPECT_EQ(schema::encodeJsonText(RealmOutcome::error), "\"error\"");
    EXPECT_EQ(schema::encodeJsonText(RealmResultKind::sshSignature), "\"ssh_signature\"");
    EXPECT_EQ(schema::decodeJsonText<RealmRole>("\"requester\""), RealmRole::requester);
    EXPECT_THROW(schema::decodeJsonText<RealmResultKind>("\"ssh_sign\""), schema::JsonDecodingError);
    // A JSON value of the wrong type fails with the same error as an unknown text.
    EXPECT_THROW(schema::decodeJsonText<RealmRole>("1"), schema::JsonDecodingError);
}

TEST(RealmOperation, Properties) {
    const auto none = RealmOperation::access({});
    const auto reads = RealmOperation::access({access("v", "a", RealmPermission::read)});
    // One write among reads is enough to make the whole operation count as a write.
    const auto mixed = RealmOperation::access(
        {access("v", "a", RealmPermission::read), access("v", "b", RealmPermission::write)});
    const auto ssh = RealmOperation::sshSign(RealmScope{"v", "k", "private_key"}, Bytes{1}, Bytes{2}, 0, false);

    EXPECT_FALSE(none.containsWriteAccess());
    EXPECT_FALSE(reads.containsWriteAccess());
    EXPECT_TRUE(mixed.containsWriteAccess());
    EXPECT_FALSE(ssh.containsWriteAccess());
    EXPECT_EQ(reads.kind(), "access");
    EXPECT_EQ(ssh.kind(), "ssh_sign");
    EXPECT_EQ(reads.sshScope(), std::nullopt);
    EXPECT_EQ(ssh.sshScope(), (RealmScope{"v", "k", "private_key"}));
}

TEST(RealmRequestInput, AccessOrderMatters) {
    const auto a = access("v", "a", RealmPermission::read);
    const auto b = access("v", "b", RealmPermission::read);
    // Everything except the operation is held fixed, so the inequality below can only come from
    // the order of the accesses.
    const auto input = [](RealmOperation operation) {
        return RealmRequestInput("realm", "https://broker.example", Bytes(32, 1), std::move(operation), RealmContext{},
                                 Bytes(65, 4), "fh1", 10, 20);
    };
    EXPECT_EQ(input(RealmOperation::access({a, b})), input(RealmOperation::access({a, b})));
    EXPECT_NE(input(RealmOperation::access({a, b})), input(RealmOperation::access({b, a})));
}

TEST(RealmReplyEnvelope, FramingBounds) {
    // Builds a frame with the given first byte, then the values 1 to 32 at offsets 1 to 32, then
    // zeros. The size checks keep short frames within bounds.
    auto envelope = [](std::size_t size, std::uint8_t first) {
        Bytes bytes(size, 0);
        if (size > 0) bytes[0] = first;
        for (std::size_t i = 1; i < 33 && i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
        return bytes;
    };
    // Accepted sizes run from 115 to 2'097'266 inclusive; this line and the next sit one byte
    // outside each end.
    EXPECT_THROW(RealmReplyEnvelope(envelope(114, 3)), RealmProtocolError);
    EXPECT_THROW(RealmReplyEnvelope(envelope(2'097'267, 3)), RealmProtocolError);
    // The length is valid here, so the first byte alone causes the rejection: it must be 3.
    EXPECT_THROW(RealmReplyEnvelope(envelope(115, 2)), RealmProtocolError);
    EXPECT_NO_THROW(RealmReplyEnvelope(envelope(2'097'266, 3)));

    const RealmReplyEnvelope smallest(envelope(115, 3));
    // The request id is the 32 bytes straight after the first byte, so the first byte itself must
    // not appear in it.
    Bytes expectedID;
    for (std::uint8_t i = 1; i < 33; ++i) expectedID.push_back(i);
    EXPECT_EQ(smallest.requestID(), expectedID);
    EXPECT_EQ(smallest.bytes().size(), 115U);
}

TEST(RealmReplyKey, FreshKeysHaveX963PublicHalves) {
    const RealmReplyKey first;
    const RealmReplyKey second;
    // An assertion that stops the test, because the next line indexes the key. An uncompressed
    // X9.63 point is the byte 4 followed by two 32-byte coordinates, 65 in all.
    ASSERT_EQ(first.publicKey().size(), 65U);
    EXPECT_EQ(first.publicKey()[0], 4);
    EXPECT_NE(first.publicKey(), second.publicKey());
}

// A cancellation names one request by id, digest and expiry, and counts only
// when its approver may decide every item the request asks for.
TEST(RealmCancellation, MatchesOnlyItsOwnRequestAndEntitledApprover) {
    // The items lie in two vaults, so that a right limited to "v" covers only one of them.
    const auto operation = RealmOperation::access(
        {access("v", "a", RealmPermission::read), access("w", "b", RealmPermission::read)});
    RealmRequestInput input("realm", "https://broker.example", Bytes(32, 7), operation, RealmContext{}, Bytes(65, 4),
                            "fh1", 100, 900);
    // The digest is set directly to 32 nines rather than computed from the request bytes, so the
    // cancellations below can name it exactly.
    const VerifiedRealmRequest request{input, Bytes{1, 2, 3}, RealmCredential{}, Bytes(32, 9)};

    RealmCredential both{"realm", Bytes(33, 2), {RealmRole::approver}, 1, {RealmRight("read", {"*", "*", "*"})}};
    RealmCredential oneVault{"realm", Bytes(33, 2), {RealmRole::approver}, 1, {RealmRight("read", {"v", "*", "*"})}};
    // Holds the same rights as the first credential, so only the missing approver role can make it
    // fail.
    RealmCredential requester{"realm", Bytes(33, 2), {RealmRole::requester}, 1, {RealmRight("read", {"*", "*", "*"})}};

    // The matching baseline. Each case below changes one argument from it: id, digest, expiry (901
    // for 900), then the credential twice.
    EXPECT_TRUE(RealmCancellation(Bytes(32, 7), Bytes(32, 9), 900, both).matches(request));
    EXPECT_FALSE(RealmCancellation(Bytes(32, 8), Bytes(32, 9), 900, both).matches(request));
    EXPECT_FALSE(RealmCancellation(Bytes(32, 7), Bytes(32, 8), 900, both).matches(request));
    EXPECT_FALSE(RealmCancellation(Bytes(32, 7), Bytes(32, 9), 901, both).matches(request));
    EXPECT_FALSE(RealmCancellation(Bytes(32, 7), Bytes(32, 9), 900, oneVault).matches(request));
    EXPECT_FALSE(RealmCancellation(Bytes(32, 7), Bytes(32, 9), 900, requester).matches(request));
}

}  // namespace
}  // namespace velthor::identity
