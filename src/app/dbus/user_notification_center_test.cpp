/*
 * Checks the step from request and option bits to a desktop notification, then drives the
 * in-memory centre through a scripted delegate. All tests start from one fixed request whose title
 * and subtitle contain markup characters, and change a part of it where a case needs that. The
 * centre test is one running sequence: its steps share the centre, the delegate and the list of
 * results, so the counts it expects depend on their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dbus/user_notification_center.hpp"
#include "notification_support/notification_content.hpp"

namespace velthor::app::dbus {
namespace {
namespace user_notification_center_test {

using notification_support::NotificationSound;

// The identifier is fixed, so adding this request twice exercises replacement. The default
// category has to be one that appCategories() contains, with the single action Review, or the
// expected action list no longer matches.
NotificationRequest centerRequest(std::string category = "VELTHOR_APPROVAL_REQUEST") {
    return {.identifier = "n1",
            .content = {.title = "Approve <SSH>",
                        .subtitle = "host & key",
                        .body = "Sign in",
                        .categoryIdentifier = std::move(category),
                        .threadIdentifier = {},
                        .userInfo = {},
                        .sound = NotificationSound::defaultSound}};
}

std::set<NotificationCategory> appCategories() { return notification_support::RealmNotificationContent::categories(); }

TEST(DesktopNotificationTest, OptionsDecideWhetherAndHowItShows) {
    struct OptionCase {
        const char* name;
        PresentationOptions options;
        bool shown;
        bool transient;
        std::uint8_t urgency;
        bool sound;
    };
    // Sound alone is the value 2 and has neither display bit, so it must yield nothing. List with
    // sound is 10: shown and audible, but at low urgency.
    const std::vector<OptionCase> cases = {
        {"banner, list and sound", kPresentAll, true, false, 1, true},
        {"none: not posted", 0, false, false, 0, false},
        {"sound alone: not posted", presentSound, false, false, 0, false},
        {"banner alone: forgotten after the popup, silent", presentBanner, true, true, 1, false},
        {"list alone: filed without a popup", presentList | presentSound, true, false, 0, true},
    };
    for (const auto& c : cases) {
        const auto shown = desktopNotification(centerRequest(), appCategories(), c.options, false);
        ASSERT_EQ(shown.has_value(), c.shown) << c.name;
        // Cases that show nothing end here, so their transient, urgency and sound columns are
        // never compared.
        if (!shown) continue;
        EXPECT_EQ(shown->transient, c.transient) << c.name;
        EXPECT_EQ(shown->urgency, c.urgency) << c.name;
        EXPECT_EQ(shown->soundName.has_value(), c.sound) << c.name;
        EXPECT_EQ(shown->suppressSound, !c.sound) << c.name;
    }
    auto silent = centerRequest();
    // Here the sound option is set but the request has no sound, the reverse of the banner-alone
    // case above; either one missing must silence the notification.
    silent.content.sound.reset();
    const auto shown = desktopNotification(silent, appCategories(), kPresentAll, false);
    EXPECT_TRUE(shown->suppressSound) << "a request without a sound stays silent whatever the options";
}

TEST(DesktopNotificationTest, TextsActionsAndMarkup) {
    const auto plain = desktopNotification(centerRequest(), appCategories(), kPresentAll, false);
    EXPECT_EQ(plain->summary, "Approve <SSH>");
    EXPECT_EQ(plain->body, "host & key\nSign in");
    EXPECT_EQ(plain->actions, (std::vector<std::string>{"default", "Open", "VELTHOR_REVIEW", "Review"}));
    const auto markup = desktopNotification(centerRequest(), appCategories(), kPresentAll, true);
    EXPECT_EQ(markup->body, "host &amp; key\nSign in") << "a body never turns into markup";
    EXPECT_EQ(markup->summary, "Approve <SSH>") << "the summary is plain text for every server";

    const auto unknown = desktopNotification(centerRequest("OTHER"), appCategories(), kPresentAll, false);
    EXPECT_EQ(unknown->actions, (std::vector<std::string>{"default", "Open"}));
    auto bodyOnly = centerRequest();
    // With no subtitle, the body must come out without a newline in front of it.
    bodyOnly.content.subtitle.clear();
    EXPECT_EQ(desktopNotification(bodyOnly, appCategories(), kPresentAll, false)->body, "Sign in");
}

// Answers inside the call itself, so add() and respond() have run their callbacks by the time they
// return and the test can read the results at once. `answer` may be changed between two posts.
struct ScriptedDelegate final : UserNotificationCenterDelegate {
    PresentationOptions answer = kPresentAll;
    std::vector<std::string> asked;
    std::vector<NotificationResponse> responses;
    void willPresent(const NotificationRequest& request, std::function<void(PresentationOptions)> done) override {
        asked.push_back(request.identifier);
        done(answer);
    }
    void didReceive(const NotificationResponse& response, std::function<void()> done) override {
        responses.push_back(response);
        done();
    }
};

TEST(InMemoryUserNotificationCenterTest, PostsWhatTheDelegateAllowsAndRoutesResponses) {
    InMemoryUserNotificationCenter center;
    center.setCategories(appCategories());
    auto delegate = std::make_shared<ScriptedDelegate>();
    center.setDelegate(delegate);
    std::vector<std::optional<NotificationCenterError>> results;
    // Each add() must append one entry here, an empty one for success, so the size of `results`
    // shows how often the callbacks ran.
    const auto record = [&](std::optional<NotificationCenterError> error) { results.push_back(std::move(error)); };

    // With no option bits the delegate is still asked and the post still succeeds. That is why
    // three requests and three results are expected below, but only one delivered notification.
    delegate->answer = 0;
    center.add(centerRequest(), record);
    EXPECT_TRUE(center.delivered().empty()) << "no options: not delivered";
    delegate->answer = kPresentAll;
    center.add(centerRequest(), record);
    center.add(centerRequest(), record);
    EXPECT_EQ(center.delivered().size(), 1u) << "the same identifier replaces";
    EXPECT_EQ(delegate->asked, (std::vector<std::string>{"n1", "n1", "n1"}));
    ASSERT_EQ(results.size(), 3u);
    for (const auto& result : results) EXPECT_FALSE(result.has_value());

    bool handled = false;
    // `handled` turns true only if the centre passes this callback on to didReceive, where the
    // scripted delegate calls it.
    EXPECT_TRUE(center.respond("n1", "VELTHOR_REVIEW", [&] { handled = true; }));
    EXPECT_TRUE(handled);
    ASSERT_EQ(delegate->responses.size(), 1u);
    EXPECT_EQ(delegate->responses[0].request, centerRequest());
    EXPECT_EQ(delegate->responses[0].actionIdentifier, "VELTHOR_REVIEW");
    // The delegate is still alive here, so the false can come only from the unknown identifier.
    EXPECT_FALSE(center.respond("other", "default", [] {}));

    center.removeDelivered({"n1"});
    EXPECT_TRUE(center.delivered().empty());
    // The centre holds the delegate weakly, so dropping the test's only owning pointer destroys
    // it. This has to follow the respond() checks, which need a live delegate.
    delegate.reset();
    center.add(centerRequest(), record);
    EXPECT_EQ(center.presentedWith.back(), kPresentAll) << "no delegate: all options";

    // An unauthorised centre fails before it asks for options, so this post adds a result but
    // nothing to `presentedWith`.
    center.isAuthorized = false;
    center.add(centerRequest(), record);
    ASSERT_TRUE(results.back().has_value());
    EXPECT_EQ(results.back()->code(), NotificationCenterErrorCode::noServer);
}

}  // namespace user_notification_center_test
}  // namespace
}  // namespace velthor::app::dbus
