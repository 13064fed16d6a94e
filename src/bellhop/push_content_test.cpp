// The push payload bellhop reads and the content form it writes.

#include "bellhop/push_content.hpp"

#include <gtest/gtest.h>

#include "platform/push_inbox.hpp"
#include "platform/testing/expect_error.hpp"

namespace velthor::bellhop {
namespace {
namespace push_content_test {

using notification_support::NotificationSound;
using notification_support::UserInfo;

// Each case pairs a raw push with the content it must give. The loop then checks two separate
// things: that reading the push gives that content, and that the content survives being written
// and read again.
TEST(BellhopPushContent, ReadsAnAlertPushAsTheSystemWould) {
    struct Case {
        const char* name;
        const char* push;
        NotificationContent expected;
    };
    NotificationContent full;
    full.title = "Velthor approval requested";
    full.subtitle = "sub";
    full.body = "body";
    full.categoryIdentifier = "VELTHOR_APPROVAL_REQUEST";
    full.threadIdentifier = "thread";
    full.sound = NotificationSound::defaultSound;
    // The push below carries 18446744073709551615 for "big", which is 2^64 - 1 and past the signed
    // 64-bit range, so it is expected as a double, while -3 stays an integer. The push's "o", "a"
    // and "z" have no entry here because an object, an array and null are left out.
    full.userInfo = UserInfo{{"realm_request", std::string("cGFj")}, {"n", std::int64_t{-3}}, {"f", 1.5},
                             {"b", true}, {"big", 18446744073709551615.0}};
    NotificationContent textAlert;
    textAlert.body = "just text";
    const std::vector<Case> cases = {
        {"every field",
         R"({"aps":{"alert":{"title":"Velthor approval requested","subtitle":"sub","body":"body"},)"
         R"("category":"VELTHOR_APPROVAL_REQUEST","thread-id":"thread","sound":"default","mutable-content":1},)"
         R"("realm_request":"cGFj","n":-3,"f":1.5,"b":true,"big":18446744073709551615,"o":{"x":1},"a":[1],"z":null})",
         full},
        {"alert as text, wrong types ignored",
         R"({"aps":{"alert":"just text","category":7,"thread-id":["t"]}})", textAlert},
        {"no aps", R"({})", NotificationContent{}},
        {"aps not an object", R"({"aps":"x"})", NotificationContent{}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contentOfPush(c.push), c.expected) << c.name;
        // The round trip starts from the expected content rather than from what contentOfPush
        // returned, so a reading fault and a writing fault show up as separate failures.
        EXPECT_EQ(contentFromJSON(contentJSON(c.expected)), c.expected) << c.name << " round trip";
    }
}

TEST(BellhopPushContent, RefusesWhatIsNotAPushOrAContent) {
    using platform::testing::expectError;
    struct Case {
        const char* name;
        std::string text;
        BellhopPayloadErrorCode code;
    };
    // The bytes C3 28 are not UTF-8 because C3 must be followed by a byte in 80..BF. The too large
    // text is well-formed JSON of the maximum plus 8 bytes of framing, so only its size can be the
    // reason for refusal.
    const std::vector<Case> pushes = {
        {"array", "[1]", BellhopPayloadErrorCode::notObject},
        {"text", "\"x\"", BellhopPayloadErrorCode::notObject},
        {"truncated", "{\"aps\":", BellhopPayloadErrorCode::notJSON},
        {"trailing data", "{} {}", BellhopPayloadErrorCode::notJSON},
        {"not UTF-8", "{\"t\":\"\xC3\x28\"}", BellhopPayloadErrorCode::notJSON},
        {"empty", "", BellhopPayloadErrorCode::notJSON},
        {"too large", "{\"t\":\"" + std::string(platform::maximumPushPayloadBytes, 'a') + "\"}",
         BellhopPayloadErrorCode::tooLarge},
    };
    // Both readers must refuse these texts with the same code, so the size limit holds for the
    // output form as well.
    for (const Case& c : pushes) {
        expectError<BellhopPayloadError>([&] { (void)contentOfPush(c.text); }, c.code, c.name);
        expectError<BellhopPayloadError>([&] { (void)contentFromJSON(c.text); }, c.code, c.name);
    }
    // These run through contentFromJSON alone. To contentOfPush they are no errors: a top-level
    // "title" of 1, for instance, is just a number that goes to the user info.
    const std::vector<Case> contents = {
        {"title not text", R"({"title":1})", BellhopPayloadErrorCode::invalidField},
        {"unknown sound", R"({"sound":"chime"})", BellhopPayloadErrorCode::invalidField},
        {"userInfo not an object", R"({"userInfo":[]})", BellhopPayloadErrorCode::invalidField},
        {"nested userInfo value", R"({"userInfo":{"k":{}}})", BellhopPayloadErrorCode::invalidField},
    };
    for (const Case& c : contents) {
        expectError<BellhopPayloadError>([&] { (void)contentFromJSON(c.text); }, c.code, c.name);
    }
}

}  // namespace push_content_test
}  // namespace
}  // namespace velthor::bellhop
