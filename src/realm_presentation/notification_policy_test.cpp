/*
 * Checks the policy that turns a realm request into a notification and a notification response
 * back into a decision. The tables follow that path: user info is read into a payload, an
 * operation gets a category and display text, and an action with its category either opens the
 * app, yields a background decision or does nothing. The VerifiedRequestTest fixture adds a verify
 * callback that counts its calls, so its tests can also show which packets are turned away before
 * verification. The rest of the cases need no shared state beyond the small builders at the top.
 */
#include "realm_presentation/notification_policy.hpp"

#include <gtest/gtest.h>

#include "identity/errors.hpp"
#include "base/base64.hpp"

namespace velthor::realm_presentation {
namespace {

namespace Policy = RealmNotificationPolicy;
using identity::RealmOperation;
using schema::RealmAccess;
using schema::RealmContext;
using schema::RealmPermission;

const std::string kIdentifierA = "abcdefghijklmnopqrstuvwxyz";  // 26 lowercase letters
// Also 26 characters, ten digits and the letters a to p, so an identifier may contain digits as
// well as lowercase letters.
const std::string kIdentifierB = "0123456789abcdefghijklmnop";

// Takes the vault first, while RealmAccess is initialised with the item first and the vault last;
// swapping the arguments would swap the two sides of every expected label.
RealmAccess read(const std::string& vault, const std::string& item) {
    return RealmAccess{item, RealmPermission::read, vault};
}

RealmOperation sshSign(const std::string& vault, const std::string& item) {
    return RealmOperation::sshSign(schema::RealmScope{vault, item, "private key"}, Bytes{1}, Bytes{2}, 0, false);
}

// Each summary gets the same 32-byte id, so tests that compare ids can derive the expected text
// from verified.id. Leaving out the context gives one with no description, client or device name.
Policy::VerifiedSummary summary(RealmOperation operation, RealmContext context = {}) {
    return Policy::VerifiedSummary{Bytes(32, 0xAB), std::move(operation), std::move(context), 1'700'000'900};
}

TEST(NotificationPayloadTest, ReadsTheRealmFieldsOfUserInfo) {
    struct Case {
        UserInfo info;
        std::optional<RealmNotificationPayload> expected;
    };
    // The packet decides whether there is a payload at all: a missing or non-string
    // "realm_request" gives nullopt even when an id is present. A wrongly typed id or rendered id
    // is treated as absent, an empty packet is kept as an empty string, and unknown keys are
    // ignored.
    const std::vector<Case> cases = {
        {UserInfo{}, std::nullopt},
        {UserInfo{{"realm_request", std::int64_t{5}}, {"realm_request_id", "id"}}, std::nullopt},
        {UserInfo{{"realm_request", "packet"}}, RealmNotificationPayload{"packet", std::nullopt, std::nullopt}},
        {UserInfo{{"realm_request", "packet"}, {"realm_request_id", true}, {"realm_rendered_id", 1.5}},
         RealmNotificationPayload{"packet", std::nullopt, std::nullopt}},
        {UserInfo{{"realm_request", ""}, {"realm_request_id", "id"}, {"realm_rendered_id", "id"}, {"other", "x"}},
         RealmNotificationPayload{"", "id", "id"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RealmNotificationPayload::from(c.info), c.expected);
    }
}

TEST(NotificationPayloadTest, WritesOnlyThePacketAndTheID) {
    // The rendered id "r" is dropped in both cases, and a missing id leaves its key out instead of
    // writing an empty value.
    EXPECT_EQ((RealmNotificationPayload{"p", std::nullopt, "r"}).userInfo(),
              (std::map<std::string, std::string>{{"realm_request", "p"}}));
    EXPECT_EQ((RealmNotificationPayload{"p", "i", "r"}).userInfo(),
              (std::map<std::string, std::string>{{"realm_request", "p"}, {"realm_request_id", "i"}}));
}

TEST(NotificationPolicyTest, CategoryOfAnOperation) {
    struct Case {
        const char* name;
        RealmOperation operation;
        std::string_view category;
    };
    // 26 characters like a real identifier, but with one capital, so the character set alone must
    // disqualify it.
    const std::string upper = "Abcdefghijklmnopqrstuvwxyz";
    // One character short, so the length alone must disqualify it.
    const std::string short25 = kIdentifierA.substr(0, 25);
    // An operation made up of reads is a reference as soon as one vault or item is not a
    // 26-character identifier, even with other reads beside it. Several reads that are all
    // identified go to review, as do an empty access list and a list with a write, although that
    // list also names "Personal" and "GitHub".
    const std::vector<Case> cases = {
        {"ssh", sshSign("Personal", "GitHub"), Policy::category},
        {"one identified item", RealmOperation::access({read(kIdentifierA, kIdentifierB)}), Policy::category},
        {"uppercase item", RealmOperation::access({read(kIdentifierA, upper)}), Policy::referenceCategory},
        {"25-character vault", RealmOperation::access({read(short25, kIdentifierB)}), Policy::referenceCategory},
        {"named item", RealmOperation::access({read(kIdentifierA, "GitHub")}), Policy::referenceCategory},
        {"two identified items",
         RealmOperation::access({read(kIdentifierA, kIdentifierB), read(kIdentifierB, kIdentifierA)}),
         Policy::reviewCategory},
        {"write by reference",
         RealmOperation::access({read("Personal", "GitHub"), RealmAccess{"x", RealmPermission::write, "y"}}),
         Policy::reviewCategory},
        {"no access", RealmOperation::access({}), Policy::reviewCategory},
        {"reference among identifiers",
         RealmOperation::access({read(kIdentifierA, kIdentifierB), read("Personal", kIdentifierB)}),
         Policy::referenceCategory},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::categoryFor(c.operation), c.category) << c.name;
        // The displayed category must agree with categoryFor, because the actions are later judged
        // by the category the notification carries.
        EXPECT_EQ(Policy::presentation(summary(c.operation)).category, c.category) << c.name;
    }
}

TEST(NotificationPolicyTest, DisplayText) {
    struct Case {
        const char* name;
        Policy::VerifiedSummary summary;
        std::string body;
    };
    RealmContext device;
    device.deviceName = "Build Box";
    RealmContext both = device;
    both.clientName = "Claude Code";
    RealmContext emptyDescription;
    emptyDescription.description = "";
    RealmContext longDescription;
    longDescription.description = std::string(200, 'd');
    // A body is a heading line, then the "item · vault" labels joined by commas, then a dash and
    // the client or device name if there is one. A description replaces the default heading even
    // when it is empty, which leaves a body that starts with the line break. Headings are cut at
    // 120 characters and each label at 64: 70 times "i" plus " · V" loses its vault completely,
    // while the next label, "J · V", is untouched.
    const std::vector<Case> cases = {
        {"ssh without context", summary(sshSign("Personal", "GitHub")), "Sign with SSH key\nGitHub \u00B7 Personal"},
        {"access without context", summary(RealmOperation::access({read("V1", "I1"), read("V2", "I2")})),
         "Access items\nI1 \u00B7 V1, I2 \u00B7 V2"},
        {"device name only", summary(RealmOperation::access({read("V", "I")}), device),
         "Access items\nI \u00B7 V \u2014 Build Box"},
        {"client and device", summary(RealmOperation::access({read("V", "I")}), both),
         "Access items\nI \u00B7 V \u2014 Claude Code on Build Box"},
        {"empty description", summary(RealmOperation::access({read("V", "I")}), emptyDescription), "\nI \u00B7 V"},
        {"long description", summary(RealmOperation::access({}), longDescription), std::string(120, 'd') + "\n"},
        {"long label", summary(RealmOperation::access({read("V", std::string(70, 'i')), read("V", "J")})),
         "Access items\n" + std::string(64, 'i') + ", J \u00B7 V"},
    };
    for (const auto& c : cases) {
        const auto display = Policy::presentation(c.summary);
        EXPECT_EQ(display.body, c.body) << c.name;
        EXPECT_EQ(display.title, "Velthor approval requested");
        EXPECT_EQ(display.subtitle, "");
    }
}

// Each sample is one visible character built from several code points; the family, for example,
// has four emoji and three joiners, seven code points in 25 UTF-8 bytes. A cut by bytes or code
// points would split it.
TEST(NotificationPolicyTest, CutsCountUserPerceivedCharacters) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // ZWJ sequence
    const std::string flag = "\U0001F1E9\U0001F1EA";                                            // regional indicators
    const std::string accented = "e\u0301";                                                     // combining mark
    const std::string hangul = "\u1100\u1161\u11A8";                                            // conjoining jamo
    const std::string skinTone = "\U0001F44B\U0001F3FD";                                        // emoji modifier
    struct Case {
        std::string text;
        std::size_t count;
        std::string prefix;
    };
    // Two adjacent flags are four regional indicators in a row, so the boundary can only be found
    // by pairing them from the start. A count beyond the end returns the whole text, and a count
    // of zero returns an empty one.
    const std::vector<Case> cases = {
        {family + family + "x", 1, family},
        {family + family + "x", 2, family + family},
        {flag + "\U0001F1EB\U0001F1F7", 1, flag},
        {accented + "a", 1, accented},
        {hangul + "b", 1, hangul},
        {skinTone + skinTone, 1, skinTone},
        {"abc", 3, "abc"},
        {"abc", 5, "abc"},
        {"", 3, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::prefixCharacters(c.text, c.count), c.prefix) << c.text << " " << c.count;
    }

    // 130 families exceed the heading limit of 120 characters. Counting code points instead would
    // stop after 17 families, since 120 / 7 leaves one code point over.
    std::string manyFamilies;
    for (int i = 0; i < 130; ++i) {
        manyFamilies += family;
    }
    RealmContext context;
    context.description = manyFamilies;
    context.clientName = "c";
    // The label "<60 x i> · <flag><flag>" has 65 characters: the cut falls after
    // the first flag, never inside it.
    const auto body = Policy::presentation(summary(sshSign(flag + flag, std::string(60, 'i')), context)).body;
    std::string expected;
    for (int i = 0; i < 120; ++i) {
        expected += family;
    }
    // With a client name but no device name, the suffix is the bare client name without "on".
    expected += "\n" + std::string(60, 'i') + " \u00B7 " + flag + " \u2014 c";
    EXPECT_EQ(body, expected);
}

TEST(NotificationPolicyTest, OpensApp) {
    struct Case {
        std::string_view action;
        std::string_view category;
        bool opens;
    };
    // Action and category must fit together: the review action opens the app from the generic and
    // review categories, and "copy" does so from the reference category. The same action under
    // another category does nothing here, and "review" is not accepted in place of
    // "VELTHOR_REVIEW".
    const std::vector<Case> cases = {
        {"VELTHOR_REVIEW", Policy::genericCategory, true},   {"VELTHOR_REVIEW", Policy::reviewCategory, true},
        {"copy", Policy::referenceCategory, true},          {"VELTHOR_REVIEW", Policy::category, false},
        {"VELTHOR_REVIEW", Policy::referenceCategory, false}, {"copy", Policy::genericCategory, false},
        {"VELTHOR_APPROVE", Policy::category, false},       {"review", Policy::reviewCategory, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::opensApp(c.action, c.category), c.opens) << c.action << " " << c.category;
    }
}

TEST(NotificationPolicyTest, BackgroundDecision) {
    // The id and the rendered id are equal, which a decision requires; the loop further down
    // breaks this and the other payload conditions one at a time.
    const RealmNotificationPayload rendered{"packet", "id", "id"};
    struct Case {
        std::string_view action;
        std::string_view category;
        // True approves, false rejects, and nullopt means that the response decides nothing in the
        // background.
        std::optional<bool> decision;
    };
    // The prefixed actions belong to the plain category and the lowercase ones to the reference
    // category, so neither set works under the other. The review category can be rejected from the
    // background but not approved, and the generic category allows neither.
    const std::vector<Case> cases = {
        {"VELTHOR_APPROVE", Policy::category, true},
        {"VELTHOR_REJECT", Policy::category, false},
        {"approve", Policy::referenceCategory, true},
        {"reject", Policy::referenceCategory, false},
        {"VELTHOR_REJECT", Policy::reviewCategory, false},
        {"VELTHOR_APPROVE", Policy::reviewCategory, std::nullopt},
        {"approve", Policy::category, std::nullopt},
        {"VELTHOR_APPROVE", Policy::referenceCategory, std::nullopt},
        {"VELTHOR_APPROVE", Policy::genericCategory, std::nullopt},
        {"VELTHOR_REJECT", Policy::genericCategory, std::nullopt},
        {"copy", Policy::referenceCategory, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::backgroundDecision(c.action, c.category, rendered, true), c.decision)
            << c.action << " " << c.category;
    }
    // An approval that would otherwise count is dropped when the rendered id differs or is
    // missing, when the request id is missing, or when the packet is empty.
    for (const RealmNotificationPayload& payload :
         {RealmNotificationPayload{"packet", "id", "other"}, RealmNotificationPayload{"packet", "id", std::nullopt},
          RealmNotificationPayload{"packet", std::nullopt, "id"}, RealmNotificationPayload{"", "id", "id"}}) {
        EXPECT_EQ(Policy::backgroundDecision("VELTHOR_APPROVE", Policy::category, payload, true), std::nullopt);
    }
    // The last argument is a precondition of its own: when false, even a matching payload and
    // action give no decision.
    EXPECT_EQ(Policy::backgroundDecision("VELTHOR_APPROVE", Policy::category, rendered, false), std::nullopt);
}

// Sets up one packet that verifies, with its encoded text and id. The verify callback captures
// this, so it must not outlive the fixture, and it throws for other bytes in the way a failed
// verification would.
class VerifiedRequestTest : public ::testing::Test {
protected:
    // compact is encoded from packet, so packet has to stay declared before it: members are
    // initialised in declaration order, whatever the order of this list.
    VerifiedRequestTest() : packet(100, 0x5A), compact(base::encodeBase64URL(packet)) {
        verified = summary(RealmOperation::access({read("V", "I")}));
        id = base::encodeBase64URL(verified.id);
        verify = [this](const Bytes& bytes) {
            ++verifyCalls;
            if (bytes != packet) {
                throw identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken);
            }
            return verified;
        };
    }

    Bytes packet;
    std::string compact;
    // Holds an empty access list only until the constructor body replaces it; id is derived after
    // that, from the final value.
    Policy::VerifiedSummary verified = summary(RealmOperation::access({}));
    std::string id;
    int verifyCalls = 0;
    Policy::Verify verify;
};

// Each rejected call changes one thing from the accepted first one: no id, no packet, added
// padding, a longer id, a packet one byte over 16 KiB, or 99 bytes that decode but are not the
// known packet. The exception verify throws must come back as nullopt and not escape.
TEST_F(VerifiedRequestTest, OnlyACanonicalVerifiedPacketWithItsIDCounts) {
    EXPECT_EQ(Policy::verifiedRequest(compact, id, verify), verified);
    EXPECT_EQ(Policy::verifiedRequest(compact, std::nullopt, verify), std::nullopt);
    EXPECT_EQ(Policy::verifiedRequest("", id, verify), std::nullopt);
    EXPECT_EQ(Policy::verifiedRequest(compact + "=", id, verify), std::nullopt);
    EXPECT_EQ(Policy::verifiedRequest(compact, id + "A", verify), std::nullopt);
    EXPECT_EQ(Policy::verifiedRequest(base::encodeBase64URL(Bytes(16385, 1)), id, verify), std::nullopt);
    EXPECT_EQ(Policy::verifiedRequest(base::encodeBase64URL(Bytes(99, 1)), id, verify), std::nullopt);
    // 100 bytes end in a character with unused low bits: another last character
    // decodes to the same bytes but is not the canonical text.
    std::string nonCanonical = compact;
    // 100 bytes are 33 full groups and one byte, so the text has 134 characters and the last one
    // carries just two data bits. For 0x5A that character is "g", value 32, and "h", value 33,
    // differs only in the four unused bits.
    nonCanonical.back() = nonCanonical.back() == 'g' ? 'h' : 'g';
    EXPECT_EQ(Policy::verifiedRequest(nonCanonical, id, verify), std::nullopt);
    // The three calls are the good packet, the wrong id, which can only be compared once the
    // packet is verified, and the 99 bytes.
    EXPECT_EQ(verifyCalls, 3) << "undecodable packets never reach verify";
}

// The display is compared as a whole with the one computed again from the verified packet, so an
// added subtitle or a single trailing space is enough to fail. Both the request id and the
// rendered id must be present and equal the verified id.
TEST_F(VerifiedRequestTest, PresentationMatch) {
    const Policy::Display display = Policy::presentation(verified);
    EXPECT_TRUE(Policy::matchesVerifiedPresentation(display, compact, id, id, verify));
    EXPECT_FALSE(Policy::matchesVerifiedPresentation(display, compact, id, std::nullopt, verify));
    EXPECT_FALSE(Policy::matchesVerifiedPresentation(display, compact, std::nullopt, id, verify));
    EXPECT_FALSE(Policy::matchesVerifiedPresentation(display, compact, id, id + "x", verify));
    EXPECT_FALSE(Policy::matchesVerifiedPresentation(display, "", id, id, verify));
    Policy::Display withSubtitle = display;
    withSubtitle.subtitle = "extra";
    EXPECT_FALSE(Policy::matchesVerifiedPresentation(withSubtitle, compact, id, id, verify));
    Policy::Display otherBody = display;
    otherBody.body += " ";
    EXPECT_FALSE(Policy::matchesVerifiedPresentation(otherBody, compact, id, id, verify));
}

TEST(NotificationPreviewTest, NoActivityKeyIsProvisioned) {
    EXPECT_EQ(RealmNotificationPreview::activityAuthenticationKey(), std::nullopt);
    // Both entry points must fail with the same error, so one catch block serves the two passes:
    // the first asks for the key, the second tries to open a request.
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0) {
                (void)RealmNotificationPreview::requireActivityAuthenticationKey();
            } else {
                (void)RealmNotificationPreview::openRequest(Bytes(100, 1));
            }
            // Reached only when the call returns normally; without it, a call that stopped
            // throwing would pass unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const identity::RealmProtocolError& error) {
            EXPECT_EQ(error.code(), identity::RealmProtocolErrorCode::invalidToken);
        }
    }
}

}  // namespace
}  // namespace velthor::realm_presentation
