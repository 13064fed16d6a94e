/*
 * Checks how a push carrying a realm request becomes the texts a user sees, how shown content is
 * read back into a record, and when a review reminder is added. The first fixture drives rendering
 * with a stand-alone verifier that accepts one fixed packet. The second derives from it and mints
 * real signed tokens, so the preview path runs genuine verification against a manual clock. Two
 * kinds of failure are kept apart: one before rendering returns the content unchanged, stale
 * markers included, while one during rendering drops the markers and sets the generic category.
 */
#include "notification_support/notification_content.hpp"

#include <gtest/gtest.h>

#include "crypto/p256.hpp"
#include "identity/base58.hpp"
#include "identity/errors.hpp"
#include "identity/realm_message_test_support.hpp"
#include "platform/async/test_loop.hpp"
#include "base/base64.hpp"

namespace velthor::notification_support {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
namespace Content = RealmNotificationContent;
namespace Policy = realm_presentation::RealmNotificationPolicy;
using identity::RealmOperation;
using realm_presentation::Bytes;
using realm_presentation::RealmNotificationPayload;

// Expiry in whole seconds. Requests built from it start 900 seconds earlier, at 1'700'000'000.
constexpr std::int64_t kExpiry = 1'700'000'900;

// Fills in a verified request by hand, without signing or checking anything, so it only suits
// tests that supply their own verifier. The id is the one part callers choose, because rendering
// compares it with the id text in the push.
identity::VerifiedRealmRequest verifiedRequest(const Bytes& id) {
    const auto operation = RealmOperation::access({schema::RealmAccess{"GitHub", schema::RealmPermission::read, "Personal"}});
    schema::RealmContext context;
    context.clientName = "Agent";
    identity::RealmRequestInput input("realm", "https://broker.example", id, operation, context, Bytes(65, 4), "fh1",
                                      kExpiry - 900, kExpiry);
    return identity::VerifiedRealmRequest{input, Bytes{1}, identity::RealmCredential{}, Bytes(32, 9)};
}

// Holds a push whose packet text, id text and verified fields agree with each other. Each test
// breaks one of these links, or swaps the verifier, to see what rendering does then.
class NotificationContentTest : public ::testing::Test {
protected:
    // The initializer repeats the id bytes instead of using the member, because members get their
    // values in the body and `id` is still empty when `fields` is built. Both must stay equal, or
    // the push would count as one for another request.
    NotificationContentTest() : fields(Content::verifiedFields(verifiedRequest(Bytes(32, 0x3C)))) {
        id = Bytes(32, 0x3C);
        packet = Bytes(120, 0x61);
        idText = base::encodeBase64URL(id);
        compact = base::encodeBase64URL(packet);
        push.title = "New request";
        push.body = "Open Velthor";
        push.categoryIdentifier = "PUSH_CATEGORY";
        push.userInfo = {{"realm_request", compact}, {"realm_request_id", idText}, {"aps", "kept"}};
        // Accepts exactly the bytes of `packet` and throws for others, as a real verifier does for
        // an invalid token. It reads the fixture through `this`, so changes a test makes to
        // `packet` or `fields` take effect at the next call.
        verify = [this](const Bytes& bytes) {
            if (bytes != packet) {
                throw identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken);
            }
            return fields;
        };
    }

    // Plants markers that differ from the genuine ones, "stale" against the id text and 1 against
    // 1'700'000'900, so a marker left over from the push cannot pass for one that rendering wrote.
    NotificationContent withMarkers(NotificationContent content) const {
        content.userInfo["realm_rendered_id"] = std::string("stale");
        content.userInfo["realm_rendered_expiry"] = std::int64_t{1};
        return content;
    }

    // Fits only content that went through rendering with a packet text present: the texts stay,
    // yet the category becomes generic and the markers are gone. Content returned before rendering
    // must be compared whole instead.
    void expectNotRendered(const NotificationContent& rendered, const NotificationContent& from) const {
        EXPECT_EQ(rendered.title, from.title);
        EXPECT_EQ(rendered.body, from.body);
        EXPECT_EQ(rendered.categoryIdentifier, Policy::genericCategory);
        EXPECT_FALSE(rendered.userInfo.contains("realm_rendered_id"));
        EXPECT_FALSE(rendered.userInfo.contains("realm_rendered_expiry"));
    }

    Bytes id;
    Bytes packet;
    std::string idText;
    std::string compact;
    NotificationContent push;
    Content::VerifiedFields fields;
    Content::Verify verify;
};

TEST_F(NotificationContentTest, Categories) {
    const NotificationAction review{"VELTHOR_REVIEW", "Review", NotificationAction::foreground};
    EXPECT_EQ(Content::categories(), (std::set<NotificationCategory>{
                                         NotificationCategory{"VELTHOR_APPROVAL_REQUEST", {review}, {}, 0},
                                         NotificationCategory{"VELTHOR_GENERIC_REQUEST", {review}, {}, 0},
                                     }));
    // The default action opens the app whatever the category, even one the policy does not know,
    // such as "OTHER".
    for (const auto category : {Policy::category, Policy::genericCategory, Policy::reviewCategory,
                                Policy::referenceCategory, std::string_view("OTHER")}) {
        EXPECT_TRUE(Content::opensApp(kDefaultActionIdentifier, category));
    }
    // Other actions depend on the category as well: "copy" opens the app under the reference
    // category, but the review action does not under the approval category.
    EXPECT_TRUE(Content::opensApp("copy", Policy::referenceCategory));
    EXPECT_FALSE(Content::opensApp("VELTHOR_REVIEW", Policy::category));
}

TEST_F(NotificationContentTest, RenderAVerifiedPush) {
    std::vector<Bytes> recorded;
    // The recorder must run once and receive the decoded bytes, not the base64url text, together
    // with the same fields the verifier returned.
    const auto rendered = Content::render(withMarkers(push), [&](const Bytes& bytes, const Content::VerifiedFields& f) {
        recorded.push_back(bytes);
        EXPECT_EQ(f, fields);
    }, verify);
    EXPECT_EQ(recorded, std::vector<Bytes>{packet});
    const auto display = Policy::presentation(fields);
    EXPECT_EQ(rendered.title, "Velthor approval requested");
    EXPECT_EQ(rendered.subtitle, "");
    EXPECT_EQ(rendered.body, display.body);
    EXPECT_EQ(rendered.categoryIdentifier, Policy::genericCategory) << "not the category the policy proposes";
    // The stale markers were replaced rather than kept, while unrelated keys such as "aps" pass
    // through untouched.
    EXPECT_EQ(rendered.userInfo.at("realm_rendered_id"), UserInfoValue(idText));
    EXPECT_EQ(rendered.userInfo.at("realm_rendered_expiry"), UserInfoValue(kExpiry));
    EXPECT_EQ(rendered.userInfo.at("aps"), UserInfoValue(std::string("kept")));
    EXPECT_FALSE(Content::matchesVerifiedPresentation(Content::displayOf(rendered), compact, idText, idText, verify))
        << "the generic category is not the presentation's category";
    // Swapping in the policy's category turns the mismatch into a match, which proves that the
    // category was the only difference and that texts and ids already agreed.
    Content::Display shown = Content::displayOf(rendered);
    shown.category = display.category;
    EXPECT_TRUE(Content::matchesVerifiedPresentation(shown, compact, idText, idText, verify));
}

// Without a packet text there is nothing to verify, so even the category stays as pushed. The
// markers still have to go, since a sender could otherwise claim a rendering that never happened
// on this device.
TEST_F(NotificationContentTest, RenderWithoutARealmRequestOnlyDropsMarkers) {
    NotificationContent plain = withMarkers(push);
    plain.userInfo.erase("realm_request");
    const auto rendered = Content::render(plain, {}, verify);
    EXPECT_EQ(rendered.categoryIdentifier, "PUSH_CATEGORY");
    EXPECT_FALSE(rendered.userInfo.contains("realm_rendered_id"));
    EXPECT_FALSE(rendered.userInfo.contains("realm_rendered_expiry"));
    EXPECT_EQ(rendered.title, plain.title);
}

TEST_F(NotificationContentTest, UnverifiedPushesKeepTheirTexts) {
    const auto failing = [](const Bytes&) -> Content::VerifiedFields {
        throw identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken);
    };
    expectNotRendered(Content::render(withMarkers(push), {}, failing), push);

    // The packet itself verifies here, but its id is not the one the push names. A valid packet
    // must not lend its texts to another request.
    NotificationContent otherID = withMarkers(push);
    otherID.userInfo["realm_request_id"] = base::encodeBase64URL(Bytes(32, 0x01));
    expectNotRendered(Content::render(otherID, {}, verify), push);

    NotificationContent noID = push;
    noID.userInfo.erase("realm_request_id");
    expectNotRendered(Content::render(noID, {}, verify), push);

    // The text must be unpadded base64url. 120 bytes encode to exactly 160 characters, so the
    // added "=" makes the text invalid although the bytes before it are right.
    NotificationContent padded = push;
    padded.userInfo["realm_request"] = compact + "=";
    expectNotRendered(Content::render(padded, {}, verify), push);

    // A recorder that throws stops rendering even after successful verification, so texts never
    // appear for a packet that could not be kept.
    const auto refusingRecord = [](const Bytes&, const Content::VerifiedFields&) {
        throw std::runtime_error("cannot keep the packet");
    };
    expectNotRendered(Content::render(push, refusingRecord, verify), push);
}

TEST_F(NotificationContentTest, RecordsReadBack) {
    // An empty recorder is allowed: rendering skips it and still writes the markers, which the
    // expiry check below relies on.
    NotificationContent rendered = Content::render(push, {}, verify);
    const auto record = Content::record(NotificationRequest{"n1", rendered}, true);
    EXPECT_EQ(record.identifier, "n1");
    EXPECT_EQ(record.requestID, idText);
    EXPECT_EQ(record.packet, packet);
    EXPECT_EQ(record.expiresAt, kExpiry);
    EXPECT_EQ(record.presentation, std::nullopt) << "no packet opens for a verified presentation";
    EXPECT_FALSE(record.isIDOnly);

    // The expiry counts only while the rendered id equals the request id. With "other" as the
    // rendered id it is ignored, although the integer itself is intact.
    NotificationContent otherRendered = rendered;
    otherRendered.userInfo["realm_rendered_id"] = std::string("other");
    EXPECT_EQ(Content::record(NotificationRequest{"n2", otherRendered}, true).expiresAt, std::nullopt);

    // The expiry must be stored as an integer. The same number as text is not parsed.
    NotificationContent textExpiry = rendered;
    textExpiry.userInfo["realm_rendered_expiry"] = std::string("1700000900");
    EXPECT_EQ(Content::record(NotificationRequest{"n3", textExpiry}, false).expiresAt, std::nullopt);

    // A present but empty packet text is what marks an id-only push, and such a record has no
    // packet.
    NotificationContent idOnly = push;
    idOnly.userInfo["realm_request"] = std::string();
    const auto idOnlyRecord = Content::record(NotificationRequest{"n4", idOnly}, true);
    EXPECT_TRUE(idOnlyRecord.isIDOnly);
    EXPECT_EQ(idOnlyRecord.packet, std::nullopt);

    // Undecodable text also leaves the record without a packet, but it is not id-only because the
    // text is not empty. Callers therefore cannot infer one from the other.
    NotificationContent badPacket = push;
    badPacket.userInfo["realm_request"] = std::string("***");
    const auto badRecord = Content::record(NotificationRequest{"n5", badPacket}, true);
    EXPECT_EQ(badRecord.packet, std::nullopt);
    EXPECT_FALSE(badRecord.isIDOnly);

    // A value of another type is not taken for an empty text, so the integer 0 does not make the
    // push id-only.
    NotificationContent numeric = push;
    numeric.userInfo["realm_request"] = std::int64_t{0};
    EXPECT_FALSE(Content::record(NotificationRequest{"n6", numeric}, true).isIDOnly);
}

// The preview path against real request tokens: what the core answers is
// verified here, whatever the caller wires up.
class RenderPreviewTest : public NotificationContentTest {
protected:
    // The base fixture is complete by now, so `id` can go into the minted request and match the id
    // text in the push. The clock stands ten seconds after the time the test tokens are built
    // around, so checks made at the wall clock differ from checks at `testNow`.
    RenderPreviewTest() {
        wallClock.advanceTo(async::Clock::TimePoint(std::chrono::seconds(identity::testing::testNow + 10)));
        requestInput = identity::testing::accessRequestInput(world, identity::RealmReplyKey().publicKey());
        requestInput.requestID = id;
        answeredToken = mint(requestInput);
        answeredRoot = world.rootText;
        answeredOrigin = std::string(identity::testing::testOrigin);
    }

    // Signs the input as the requester device under this world's root key. The result is genuine
    // for that root only, whatever root the test later lets the core answer.
    Bytes mint(const identity::RealmRequestInput& input) const {
        return identity::VelthorIdentity::createRealmRequest(requester.credential, requester.signer, world.rootKey,
                                                             input)
            .token;
    }

    // Runs one preview to its end on the test loop, with a core that answers whatever the
    // `answered` members hold at that moment. Tests steer it by changing those members between
    // calls.
    NotificationContent preview(const NotificationContent& content) {
        Content::PreviewFunction previewFunction = [this](Bytes packetBytes,
                                                          Bytes idBytes) -> asio::awaitable<Content::Preview> {
            // Counted before the failure switch, so a failing core still counts as asked. The
            // checks below are non-fatal ones because a fatal assertion expands to a plain
            // `return`, which a coroutine may not contain.
            ++previewCalls;
            EXPECT_EQ(packetBytes, packet);
            EXPECT_EQ(idBytes.size(), 32u);
            if (previewFails) {
                throw std::runtime_error("core unavailable");
            }
            co_return Content::Preview{answeredToken, answeredRoot, answeredOrigin};
        };
        auto operation = Content::renderPreview(content, std::move(previewFunction), wallClock);
        return loop.run(std::move(operation));
    }

    // Must stay ahead of `requester` and `requestInput`, whose initializers read it; members are
    // built in declaration order.
    identity::testing::RealmWorld world;
    identity::testing::TestDevice requester = world.device({identity::RealmRole::requester});
    identity::RealmRequestInput requestInput = identity::testing::accessRequestInput(world, identity::RealmReplyKey().publicKey());
    async::TestLoop loop;
    async::ManualClock wallClock;
    Bytes answeredToken;
    std::string answeredRoot;
    std::string answeredOrigin;
    bool previewFails = false;
    int previewCalls = 0;
};

TEST_F(RenderPreviewTest, RendersTheVerifiedPreview) {
    const auto rendered = preview(withMarkers(push));
    // Derives the expected texts by verifying the same token separately at `testNow`, ten seconds
    // before the preview's clock. Both moments have to lie within the request's lifetime.
    const auto verified = Content::verifiedFields(identity::VelthorIdentity::verifyRealmRequest(
        answeredToken, world.rootKey, world.rootText, answeredOrigin, identity::testing::testNow));
    EXPECT_EQ(rendered.body, Policy::presentation(verified).body);
    EXPECT_EQ(rendered.title, Policy::presentation(verified).title);
    EXPECT_EQ(rendered.categoryIdentifier, Policy::genericCategory);
    EXPECT_EQ(rendered.userInfo.at("realm_rendered_id"), UserInfoValue(idText));
    EXPECT_EQ(rendered.userInfo.at("realm_rendered_expiry"), UserInfoValue(requestInput.expiresAt));
    EXPECT_EQ(previewCalls, 1);
}

// Each comparison covers the whole content, so even the stale markers and the pushed category must
// survive. That shows rendering was not entered at all.
TEST_F(RenderPreviewTest, FailuresBeforeRenderingReturnTheContentAsReceived) {
    const NotificationContent received = withMarkers(push);
    NotificationContent noRequest = received;
    noRequest.userInfo.erase("realm_request");
    EXPECT_EQ(preview(noRequest), noRequest);
    NotificationContent noID = received;
    noID.userInfo.erase("realm_request_id");
    EXPECT_EQ(preview(noID), noID);
    // One byte short of and one byte past the required 32, so a check that only tests one bound
    // fails here.
    for (std::size_t size : {31u, 33u}) {
        NotificationContent wrongSize = received;
        wrongSize.userInfo["realm_request_id"] = base::encodeBase64URL(Bytes(size, 0x3C));
        EXPECT_EQ(preview(wrongSize), wrongSize) << size;
    }
    // None of the malformed pushes reached the core: the packet and id are checked before it is
    // asked.
    EXPECT_EQ(previewCalls, 0);

    previewFails = true;
    EXPECT_EQ(preview(received), received);
    previewFails = false;
    answeredRoot = "not a key";
    EXPECT_EQ(preview(received), received);
}

// Whatever the core answers, only a token that verifies for the answered realm and
// origin, now, is shown.
TEST_F(RenderPreviewTest, AnAnswerThatDoesNotVerifyIsNeverShown) {
    const NotificationContent received = withMarkers(push);
    const Bytes genuine = answeredToken;
    const identity::testing::RealmWorld otherRealm;

    // Flips a single bit in the middle of the token and keeps its length, so a length check alone
    // could not reject it.
    Bytes tampered = genuine;
    tampered[tampered.size() / 2] ^= 0x01;
    // Correctly signed with a 400 second lifetime that ends at `testNow`. The clock stands at
    // `testNow` + 10, so only the expiry can reject it.
    identity::RealmRequestInput expired = requestInput;
    expired.issuedAt = identity::testing::testNow - 400;
    expired.expiresAt = identity::testing::testNow;
    struct Case {
        const char* name;
        Bytes token;
        std::string root;
        std::string origin;
    };
    // The rows hold copies, so overwriting the answers in the loop below does not alter later
    // rows. Each row spoils one part of the answer and keeps the others genuine.
    const std::vector<Case> cases = {
        {"tampered token", tampered, world.rootText, answeredOrigin},
        {"not a token", Bytes{0x70, 0x6B}, world.rootText, answeredOrigin},
        {"another realm's root", genuine, otherRealm.rootText, answeredOrigin},
        {"another origin", genuine, world.rootText, "https://elsewhere.example"},
        {"expired", mint(expired), world.rootText, answeredOrigin},
    };
    for (const Case& c : cases) {
        answeredToken = c.token;
        answeredRoot = c.root;
        answeredOrigin = c.origin;
        EXPECT_EQ(preview(received), received) << c.name;
    }
}

// This token is genuine and current, so the preview does reach rendering, and only there does the
// id mismatch stop it. Hence the markers are dropped and the category is generic, unlike the
// failures compared whole above.
TEST_F(RenderPreviewTest, AVerifiedRequestForAnotherIDIsNotShown) {
    identity::RealmRequestInput other = requestInput;
    other.requestID = Bytes(32, 0x01);
    answeredToken = mint(other);
    expectNotRendered(preview(withMarkers(push)), push);
}

TEST(ScheduleReviewTest, AddsAReviewNotificationUntilExpiry) {
    async::TestLoop loop;
    async::ManualClock wallClock(async::Clock::TimePoint(std::chrono::seconds(kExpiry - 1)));
    InMemoryNotificationCenter center;
    const std::string idText = base::encodeBase64URL(Bytes(32, 0x3C));
    const RealmNotificationPayload payload{"", idText, std::nullopt};

    // The clock stands at `kExpiry` - 1, so this request expires at this very second. Equality
    // already counts as expired, and nothing is added.
    loop.run(Content::scheduleReview(center, wallClock, "Review pending", payload, kExpiry - 1));
    // Here the expiry is still a second away, so the missing id alone keeps the reminder from
    // being added.
    loop.run(Content::scheduleReview(center, wallClock, "Review pending", RealmNotificationPayload{"p", std::nullopt, std::nullopt},
                                     kExpiry));
    EXPECT_TRUE(center.added().empty());

    loop.run(Content::scheduleReview(center, wallClock, "Review pending", payload, kExpiry));
    const auto added = center.added();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].identifier, "velthor-review-" + idText);
    EXPECT_EQ(added[0].content.title, "Review pending");
    EXPECT_EQ(added[0].content.body, "Open Velthor to finish reviewing this request.");
    EXPECT_EQ(added[0].content.sound, NotificationSound::defaultSound);
    EXPECT_EQ(added[0].content.categoryIdentifier, "");
    // The empty packet text makes the reminder id-only, and both markers are written so that its
    // expiry can be read back as for a rendered push.
    EXPECT_EQ(added[0].content.userInfo,
              (UserInfo{{"realm_request", std::string()},
                        {"realm_request_id", idText},
                        {"realm_rendered_id", idText},
                        {"realm_rendered_expiry", kExpiry}}));
    const auto record = Content::record(added[0], true);
    EXPECT_EQ(record.expiresAt, kExpiry);
    EXPECT_TRUE(record.isIDOnly);

    // The centre's failure must not escape the coroutine. The count stays at one because the
    // second reminder was never stored.
    center.failNextAdd();
    EXPECT_NO_THROW(loop.run(Content::scheduleReview(center, wallClock, "Again", payload, kExpiry)));
    EXPECT_EQ(center.added().size(), 1u);
}

}  // namespace
}  // namespace velthor::notification_support
