// The notification settings feature in virtual time against a scripted client:
// the token retry schedule, what a realm change cancels, the permission checks,
// the status reads and the setup status.

#include "app/notifications/notification_settings_feature.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <stdexcept>

#include "app/store/test_store.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "protocol/mac_core_identity.hpp"
#include "platform/logger.hpp"

namespace velthor::app::notifications {
namespace asio = boost::asio;

namespace {
namespace notification_settings_feature_test {

using namespace std::chrono_literals;
using Feature = MacNotificationSettingsFeature;
using State = Feature::State;
using Action = Feature::Action;
using Purpose = Feature::PermissionPurpose;
using Status = MacNotificationSetupStatus;
using Auth = PushAuthorizationStatus;
using protocol::RealmPushStatus;
using platform::async::TestLoop;
namespace ns = notification_settings;

// What the scripted client answers; "hangs" endpoints sleep a day on the loop's
// clock, so only a cancellation ends them.
struct Script {
    // Not owned. The fixture sets it before a store is built, since the hanging endpoints use its
    // clock.
    TestLoop* loop = nullptr;
    Auth authorization = Auth::authorized;
    bool authorizationHangs = false;
    std::optional<Auth> permission = Auth::authorized;  // none: the request fails
    bool submitFails = false;
    // Takes precedence over submitFails, whose exception is a plain runtime_error.
    std::exception_ptr submitFailure;  // thrown by a failing submission when set
    std::exception_ptr statusFailure;  // thrown by the status read when set
    bool submitHangs = false;
    std::chrono::seconds submitTakes{0};  // on the loop's clock
    RealmPushStatus status = RealmPushStatus::registered;
    bool statusHangs = false;
    // The counters go up when an endpoint is entered, so calls that later hang, fail or are
    // cancelled count too.
    int permissionRequests = 0;
    int submissions = 0;
    int registrations = 0;
    int refreshes = 0;

    // The endpoints capture this script and read its fields when they run, so a test can change
    // the answers after the store is built. The script must outlive each store that uses the
    // client.
    MacNotificationRegistrationClient client() {
        MacNotificationRegistrationClient c;
        c.authorizationStatus = [this]() -> asio::awaitable<Auth> {
            // The answer is read after the sleep, so a test may change it while the check still
            // hangs.
            if (authorizationHangs) co_await loop->clock().sleepFor(24h);
            co_return authorization;
        };
        c.requestPermission = [this]() -> asio::awaitable<Auth> {
            ++permissionRequests;
            if (!permission) throw std::runtime_error("refused");
            co_return *permission;
        };
        c.requestSystemRegistration = [this] { ++registrations; };
        c.submitToken = [this](base::Bytes) -> asio::awaitable<void> {
            ++submissions;
            if (submitHangs) co_await loop->clock().sleepFor(24h);
            // A delay before the outcome lets a test look at the state while the submission is
            // still running, and it applies to failures as well.
            if (submitTakes > 0s) co_await loop->clock().sleepFor(submitTakes);
            if (submitFailure) std::rethrow_exception(submitFailure);
            if (submitFails) throw std::runtime_error("core unavailable");
        };
        c.pushStatus = [this]() -> asio::awaitable<RealmPushStatus> {
            if (statusHangs) co_await loop->clock().sleepFor(24h);
            if (statusFailure) std::rethrow_exception(statusFailure);
            co_return status;
        };
        c.refreshPush = [this]() -> asio::awaitable<void> {
            ++refreshes;
            co_return;
        };
        return c;
    }
};

// Each test gets a new loop and script. A test may build several stores in turn; they share both,
// so the virtual time and the counters carry on from one to the next.
class NotificationSettingsFeatureTest : public ::testing::Test {
protected:
    NotificationSettingsFeatureTest() { script.loop = &loop; }

    // Starts from a given state, so that a test can begin in the middle of the flow without
    // replaying the actions that lead there.
    std::unique_ptr<store::TestStore<State, Action>> storeWith(State initial) {
        return std::make_unique<store::TestStore<State, Action>>(
            loop, std::move(initial), Feature::reducer(), [this](store::DependencyValues& values) {
                values.set<MacNotificationRegistrationClient>(script.client());
            });
    }

    // Leaves the other fields at their defaults: broker status waiting, no token and no check in
    // flight.
    static State authorizedIn(std::string realm) {
        State state;
        state.realm = std::move(realm);
        state.authorization = Auth::authorized;
        return state;
    }

    store::testing::IssueCapture issues;
    TestLoop loop;
    Script script;
    // The feature only stores, compares and forwards the bytes, so their content matters only in
    // being different from the other token used below.
    const base::Bytes token = base::Bytes(32, 0x7A);
};

// A new token against a failing core: attempts 1, 2, 3 with waits of 2 s and 4 s
// between them, then no more and brokerFailed for good.
TEST_F(NotificationSettingsFeatureTest, TokenRetryScheduleUnderTheTestClock) {
    script.submitFails = true;
    // With a submission of no length the registering status between start and failure could not be
    // observed by advancing the clock.
    script.submitTakes = 1s;
    auto store = storeWith(authorizedIn("r"));
    // The closure applies the expected change. Only the token differs, as the attempt count and
    // the system failure already have the values the reducer writes.
    store->send(clients::notification_settings::SystemTokenReceived{token}, [&](State& s) { s.pendingToken = token; });
    for (std::int64_t attempt = 1; attempt <= 3; ++attempt) {
        store->receive(ns::SubmitPendingToken{}, [&](State& s) {
            s.tokenAttempts = attempt;
            s.tokenSubmissionFailed = false;
        });
        EXPECT_EQ(setupStatus(store->state()), Status::registering) << attempt;
        // Lets the submission's own second pass. Submissions start at 0 s, 3 s and 8 s, and the
        // third fails at 9 s.
        store->advance(1s);
        store->receive(ns::TokenSubmitted{token, false}, [](State& s) { s.tokenSubmissionFailed = true; });
        EXPECT_EQ(setupStatus(store->state()), Status::brokerFailed) << attempt;
        EXPECT_EQ(script.submissions, attempt);
        // After the third failure there is no wait to step through.
        if (attempt == 3) break;
        const auto wait = attempt == 1 ? 2s : 4s;
        // Stopping 1 ms short and then adding it pins the wait exactly: both a shorter and a
        // longer one would fail.
        store->advance(wait - 1ms);
        EXPECT_EQ(script.submissions, attempt) << "no submission before the wait ends";
        store->advance(1ms);
    }
    // An hour is far beyond either wait, so a fourth attempt would have shown up in the count.
    store->advance(1h);
    EXPECT_EQ(script.submissions, 3);
    EXPECT_EQ(setupStatus(store->state()), Status::brokerFailed);
    store->finish();

    // retryRegistration counts from 0 again and submits at once; success reads the status.
    script.submitFails = false;
    script.submitTakes = 0s;
    // The copied state still holds the token, an attempt count of 3 and the failure flag, which is
    // what a retry starts from after the schedule has ended.
    State failed = store->state();
    auto again = storeWith(failed);
    // The token stays pending and the failure flag stays set here; the flag falls only when the
    // submission action is reduced.
    again->send(ns::RetryRegistration{}, [](State& s) {
        s.tokenAttempts = 0;
        s.permissionCheck = Purpose::retryRegistration;
    });
    again->receive(ns::SubmitPendingToken{}, [](State& s) {
        s.tokenAttempts = 1;
        s.tokenSubmissionFailed = false;
    });
    // The authorized answer to this purpose first calls refreshPush and then asks for a status
    // read, which the refresh counter confirms below.
    again->receive(ns::PermissionResponse{Auth::authorized}, [](State& s) { s.permissionCheck.reset(); });
    again->receive(ns::TokenSubmitted{token, true}, [](State& s) {
        s.pendingToken.reset();
        s.tokenAttempts = 0;
    });
    // Two requests arrive, one from the accepted token and one from the permission answer. The
    // second read replaces the first under the status identifier, so a single status follows.
    again->receive(clients::notification_settings::ReadPushStatus{});
    again->receive(clients::notification_settings::ReadPushStatus{});
    again->receive(ns::PushStatusChanged{RealmPushStatus::registered},
                   [](State& s) { s.brokerStatus = RealmPushStatus::registered; });
    EXPECT_EQ(script.refreshes, 1);
    EXPECT_EQ(setupStatus(again->state()), Status::enabled);
}

// A realm change cancels the permission check, the status read and the token
// submission in flight; the same realm again changes and cancels nothing.
TEST_F(NotificationSettingsFeatureTest, ARealmChangeCancelsAllThreeIdentifiers) {
    // With each endpoint asleep for a day, the number of sleepers on the clock equals the number
    // of effects in flight.
    script.authorizationHangs = true;
    script.submitHangs = true;
    script.statusHangs = true;
    State initial = authorizedIn("r");
    initial.pendingToken = token;
    // The failure flag makes the refresh submit the token as well, so one action starts two of the
    // three effects.
    initial.tokenSubmissionFailed = true;
    auto store = storeWith(initial);
    store->send(clients::notification_settings::Refresh{}, [](State& s) { s.permissionCheck = Purpose::refresh; });
    store->receive(ns::SubmitPendingToken{}, [](State& s) {
        s.tokenAttempts = 1;
        s.tokenSubmissionFailed = false;
    });
    store->send(clients::notification_settings::ReadPushStatus{});
    loop.runUntilIdle();
    EXPECT_EQ(loop.clock().sleeperCount(), 3u) << "check, read and submission all in flight";

    // Given without a closure, the send expects the state to stay as it is.
    store->send(clients::notification_settings::RealmChanged{"r"});
    loop.runUntilIdle();
    EXPECT_EQ(loop.clock().sleeperCount(), 3u) << "the same realm cancels nothing";

    // The whole state starts over, including the authorization and the pending token; only the new
    // realm is set.
    store->send(clients::notification_settings::RealmChanged{"other"}, [](State& s) {
        s = State{};
        s.realm = "other";
    });
    loop.runUntilIdle();
    EXPECT_EQ(loop.clock().sleeperCount(), 0u);
    // Longer than the 24 h sleep, so an effect that had survived the cancellation would wake up
    // and send its answer.
    store->advance(48h);
    store->finish();  // nothing received, nothing running

    auto none = storeWith(authorizedIn("r"));
    // Leaving a realm without entering another resets the state in the same way.
    none->send(clients::notification_settings::RealmChanged{std::nullopt}, [](State& s) { s = State{}; });
    none->send(clients::notification_settings::Refresh{});  // without a realm no check starts
}

TEST_F(NotificationSettingsFeatureTest, PermissionChecksReplaceOnlyForEnable) {
    script.authorizationHangs = true;
    State initial;
    initial.realm = "r";
    // Only with notDetermined does Enable start a check here and the check go on to request the
    // permission.
    initial.authorization = Auth::notDetermined;
    auto store = storeWith(initial);
    store->send(clients::notification_settings::Refresh{}, [](State& s) { s.permissionCheck = Purpose::refresh; });
    // A second refresh finds the first still in flight and changes nothing.
    store->send(clients::notification_settings::Refresh{});
    store->send(ns::Enable{}, [](State& s) { s.permissionCheck = Purpose::enable; });
    // Nor does a second enable restart the enable check that is running.
    store->send(ns::Enable{});
    store->send(ns::RetryRegistration{});  // not authorized: nothing
    loop.runUntilIdle();
    // One sleeper, not two: the replaced refresh check has left the clock.
    EXPECT_EQ(loop.clock().sleeperCount(), 1u) << "enable replaced the refresh check";

    // Changed while the enable check still sleeps. When it wakes it reads notDetermined, requests
    // the permission and meets the failure.
    script.authorizationHangs = false;
    script.authorization = Auth::notDetermined;
    script.permission = std::nullopt;  // the request fails
    store->advance(24h);
    // The authorization stays notDetermined, which together with the failure flag allows the next
    // Enable.
    store->receive(ns::PermissionResponse{std::nullopt}, [](State& s) {
        s.permissionCheck.reset();
        s.permissionRequestFailed = true;
    });
    // The cancelled refresh check asked for nothing, and neither did the ignored enable.
    EXPECT_EQ(script.permissionRequests, 1);
    EXPECT_EQ(setupStatus(store->state()), Status::permissionFailed);
    store->send(ns::PermissionResponse{Auth::denied});  // no check in flight: ignored

    // enable after a failed request asks again; denied stops status reads.
    script.permission = Auth::denied;
    // The script still answers notDetermined, so this check goes on to a second request, which now
    // yields denied.
    store->send(ns::Enable{}, [](State& s) { s.permissionCheck = Purpose::enable; });
    store->receive(ns::PermissionResponse{Auth::denied}, [](State& s) {
        s.permissionCheck.reset();
        s.permissionRequestFailed = false;
        s.authorization = Auth::denied;
    });
    EXPECT_EQ(setupStatus(store->state()), Status::denied);
    // Denied is a final answer for Enable: it is neither notDetermined nor a failed request, so no
    // check starts.
    store->send(ns::Enable{});
    // Without authorization a status is dropped and a read is not started, so neither send changes
    // the state.
    store->send(ns::PushStatusChanged{RealmPushStatus::registered});
    store->send(clients::notification_settings::ReadPushStatus{});
}

// Once authorized the status is read; a waiting core without a pending token
// makes the feature ask for a registration, once per such status.
TEST_F(NotificationSettingsFeatureTest, AuthorizedPermissionReadsStatusAndRegisters) {
    script.status = RealmPushStatus::waiting;
    // The authorization is still unknown, as at the first start in a realm.
    State initial;
    initial.realm = "r";
    auto store = storeWith(initial);
    store->send(clients::notification_settings::PromptForSetup{},
                [](State& s) { s.permissionCheck = Purpose::enable; });
    // The script already reports authorized, so the check ends without a permission request.
    store->receive(ns::PermissionResponse{Auth::authorized}, [](State& s) {
        s.permissionCheck.reset();
        s.authorization = Auth::authorized;
    });
    store->receive(clients::notification_settings::ReadPushStatus{});
    // The state was waiting before, so nothing changes in it, yet the action still triggers the
    // registration counted below.
    store->receive(ns::PushStatusChanged{RealmPushStatus::waiting});
    EXPECT_EQ(script.registrations, 1);
    EXPECT_EQ(setupStatus(store->state()), Status::waitingForSystem);

    store->send(clients::notification_settings::SystemRegistrationFailed{}, [](State& s) { s.systemFailed = true; });
    // The system failure is ranked above the waiting broker status.
    EXPECT_EQ(setupStatus(store->state()), Status::systemFailed);
    store->send(clients::notification_settings::SystemTokenReceived{token}, [&](State& s) {
        s.systemFailed = false;
        s.pendingToken = token;
    });
    // Keeps the submission unanswered so that the token is still pending when the next waiting
    // status arrives.
    script.submitHangs = true;
    store->receive(ns::SubmitPendingToken{}, [](State& s) { s.tokenAttempts = 1; });
    store->send(ns::PushStatusChanged{RealmPushStatus::waiting});
    // Runs whatever the status may have started; otherwise a second registration could be missed
    // by the count.
    loop.runUntilIdle();
    EXPECT_EQ(script.registrations, 1) << "a pending token asks for no second registration";
    // Even a success is ignored for a token other than the pending one, so the real one stays
    // pending.
    store->send(ns::TokenSubmitted{base::Bytes(32, 0x01), true});  // another token: ignored
    // Ends the hanging submission, which would otherwise still be in flight when the store goes
    // away.
    store->send(clients::notification_settings::RealmChanged{std::nullopt}, [](State& s) { s = State{}; });
}

// A failed token submission still reports a failed attempt, and a failed
// status read sends nothing; each leaves one line by type: debug for what a
// core call documents, error for anything else.
TEST_F(NotificationSettingsFeatureTest, FailedCoreCallsKeepTheirFallbackAndAreLogged) {
    // Stands for a failure the core calls document; the logic_error below stands for one they do
    // not.
    const auto documented = std::make_exception_ptr(protocol::MacCoreIPCError(protocol::MacCoreIPCErrorCode::unavailable));
    const auto unexpected = std::make_exception_ptr(std::logic_error("broken"));
    // Each row makes one endpoint fail and gives the level and the beginning of the line it must
    // log.
    const struct {
        const char* name;
        bool submission;
        std::exception_ptr failure;
        platform::LogLevel level;
        std::string line;
    } rows[] = {
        {"submission, core failure", true, documented, platform::LogLevel::debug,
         "push token submission: velthor::protocol::MacCoreIPCError code "},
        {"submission, unexpected", true, unexpected, platform::LogLevel::error,
         "push token submission: unexpected std::logic_error"},
        {"status read, core failure", false, documented, platform::LogLevel::debug,
         "push status read: velthor::protocol::MacCoreIPCError code "},
        {"status read, unexpected", false, unexpected, platform::LogLevel::error,
         "push status read: unexpected std::logic_error"},
    };
    for (const auto& row : rows) {
        // A new sink for each row keeps the line count from including earlier rows.
        auto sink = std::make_shared<platform::CapturingLogSink>();
        platform::ScopedLogSink scoped(sink);
        // The endpoint not under test gets a null failure, which also clears the one left by the
        // row before.
        script.submitFailure = row.submission ? row.failure : nullptr;
        script.statusFailure = row.submission ? nullptr : row.failure;
        auto store = storeWith(authorizedIn("r"));
        if (row.submission) {
            store->send(clients::notification_settings::SystemTokenReceived{token},
                        [&](State& s) { s.pendingToken = token; });
            store->receive(ns::SubmitPendingToken{}, [](State& s) { s.tokenAttempts = 1; });
            store->receive(ns::TokenSubmitted{token, false}, [](State& s) { s.tokenSubmissionFailed = true; });
            // The first failure starts a 2 s retry wait. The realm change cancels it, so that
            // finish finds nothing running and no second submission adds a line.
            store->send(clients::notification_settings::RealmChanged{std::nullopt}, [](State& s) { s = State{}; });
        } else {
            store->send(clients::notification_settings::ReadPushStatus{});
            // A failed read sends no action to receive, so the loop must be run for the failure to
            // happen and be logged.
            loop.runUntilIdle();
        }
        store->finish();
        std::vector<platform::CapturingLogSink::Line> lines;
        // Only lines of the realm category are counted, so lines of other categories in the same
        // sink do not disturb the result.
        for (const auto& line : sink->lines()) {
            if (line.category == platform::kLogCategoryRealm) lines.push_back(line);
        }
        // An assert rather than an expect, because the checks below index the first line.
        ASSERT_EQ(lines.size(), 1U) << row.name;
        EXPECT_EQ(lines[0].level, row.level) << row.name;
        // Only the beginning is compared; the expected core failure line stops before the code's
        // value.
        EXPECT_TRUE(lines[0].message.starts_with(row.line)) << row.name << ": " << lines[0].message;
    }
}

// Checks the ranking as well as the mapping: several rows set fields that would lead to different
// statuses, such as a pending token next to a registered broker status, and expect the higher rule
// to win.
TEST(NotificationSetupStatus, FirstRuleThatApplies) {
    struct Case {
        const char* name;
        std::function<void(State&)> set;
        Status expected;
    };
    // Shared first step for rows that must get past the permission rules. Used alone it leaves the
    // broker status at its default, waiting.
    const auto authorized = [](State& s) { s.authorization = Auth::authorized; };
    const std::vector<Case> cases = {
        {"nothing read", [](State&) {}, Status::checking},
        {"denied after a failed request", [](State& s) { s.authorization = Auth::denied; s.permissionRequestFailed = true; }, Status::denied},
        {"failed request, no answer", [](State& s) { s.permissionRequestFailed = true; }, Status::permissionFailed},
        {"failed request though authorized", [&](State& s) { authorized(s); s.permissionRequestFailed = true; }, Status::permissionFailed},
        {"not determined", [](State& s) { s.authorization = Auth::notDetermined; }, Status::notDetermined},
        {"system failed", [&](State& s) { authorized(s); s.systemFailed = true; s.pendingToken = base::Bytes{1}; }, Status::systemFailed},
        {"pending token", [&](State& s) { authorized(s); s.pendingToken = base::Bytes{1}; s.brokerStatus = RealmPushStatus::registered; }, Status::registering},
        {"pending token failed", [&](State& s) { authorized(s); s.pendingToken = base::Bytes{1}; s.tokenSubmissionFailed = true; }, Status::brokerFailed},
        {"waiting", authorized, Status::waitingForSystem},
        {"unregisterPending", [&](State& s) { authorized(s); s.brokerStatus = RealmPushStatus::unregisterPending; }, Status::waitingForSystem},
        {"disabled", [&](State& s) { authorized(s); s.brokerStatus = RealmPushStatus::disabled; }, Status::waitingForSystem},
        {"syncing", [&](State& s) { authorized(s); s.brokerStatus = RealmPushStatus::syncing; }, Status::registering},
        {"registered", [&](State& s) { authorized(s); s.brokerStatus = RealmPushStatus::registered; }, Status::enabled},
        {"failed", [&](State& s) { authorized(s); s.brokerStatus = RealmPushStatus::failed; }, Status::brokerFailed},
    };
    for (const Case& c : cases) {
        // A new state for each case, so fields set by one row cannot affect the next.
        State state;
        c.set(state);
        EXPECT_EQ(setupStatus(state), c.expected) << c.name;
    }
}

}  // namespace notification_settings_feature_test
}  // namespace
}  // namespace velthor::app::notifications
