// The realm app client's decide against a stand-in core on the real IPC
// sockets.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/clients/realm_app_stand_in_core.hpp"

namespace velthor::app::clients {
namespace {
namespace realm_app_client_test {

namespace op = protocol::realm_operation;
using realm_app_testing::StandInCore;
using realm_app_testing::textBytes;

TEST(RealmAppClientTest, DecideMapsRepliesAndSendsNoSelectionsWithARejection) {
    StandInCore core;
    schema::RealmPresentationRequest request;
    request.requestID = Bytes(32, 1);
    request.digest = Bytes(32, 2);
    request.realm = "realm-one";
    request.expiresAt = 2000;
    schema::RealmPresentationAccess access;
    access.access = schema::RealmAccess{"item", schema::RealmPermission::read, "vault"};
    request.access.push_back(access);
    // Names the same access as the request's single entry, so one copy of it passes the approval
    // check.
    const schema::RealmItemSelection selection{access.access, "i1", "v1"};

    struct Row {
        const char* name;
        std::string reply;
        bool approve;
        std::vector<schema::RealmItemSelection> given;
        DecisionOutcome expected;
        std::size_t sentSelections;
    };
    // The rejection row gives two selections for one access, which an approval would refuse;
    // expecting 0 sent shows that they are not even checked. In the last row the reply is a JSON
    // array that does not decode as a decision result, so the request does reach the core and only
    // the outcome is failed(other).
    const Row rows[] = {
        {"alreadyDecided", R"({"alreadyDecided":{}})", true, {selection}, DecisionOutcome::completed(), 1},
        {"completed", R"({"completed":{}})", true, {selection}, DecisionOutcome::completed(), 1},
        {"failed", R"({"failed":{"_0":"itemNotFound"}})", true, {selection},
         DecisionOutcome::failed(schema::RealmDecisionFailure::itemNotFound), 1},
        {"rejection", R"({"completed":{}})", false, {selection, selection}, DecisionOutcome::completed(), 0},
        {"undecodable reply", "[]", true, {}, DecisionOutcome::failed(schema::RealmDecisionFailure::other), 0},
    };
    for (const auto& row : rows) {
        // The core is shared by the rows, so its record is emptied first; otherwise the second row
        // would find two requests where one is expected.
        core.received.clear();
        core.answer = [&](const protocol::MacRealmRequest&) { return textBytes(row.reply); };
        auto client = RealmAppClient::live(core.io(), RealmAppAnnouncements{});
        const auto outcome =
            core.drive([&] { return client.decide(request, row.approve, std::nullopt, row.given); });
        EXPECT_EQ(outcome, row.expected) << row.name;
        // An ASSERT, not an EXPECT, because the next line reads element 0, which does not exist if
        // nothing was sent.
        ASSERT_EQ(core.received.size(), 1u) << row.name;
        const auto& decide = std::get<op::Decide>(core.received[0].operation);
        EXPECT_EQ(decide.approve, row.approve);
        EXPECT_EQ(decide.requestDigest, request.digest);
        EXPECT_EQ(decide.selections.size(), row.sentSelections) << row.name;
    }
    // Selections that do not fit the request: nothing is sent, failed(other).
    core.received.clear();
    auto client = RealmAppClient::live(core.io(), RealmAppAnnouncements{});
    // Two selections for one access do not fit, so approvalSelections throws before
    // requestDecision is reached. The empty record below tells this failed(other) from the one of
    // the undecodable reply, where a request was sent.
    const auto refused = core.drive([&] { return client.decide(request, true, std::nullopt, {selection, selection}); });
    EXPECT_EQ(refused, DecisionOutcome::failed(schema::RealmDecisionFailure::other));
    EXPECT_TRUE(core.received.empty());
}

// What the live client announces inside the app, in order: the centre's
// posts and the actions handed to the notification settings.
TEST(RealmAppClientTest, AnnouncementsReachTheCentreAndTheNotificationSettingsInOrder) {
    using settings = MacNotificationSettingsAction;
    // One row is a call on the client with the posts and the actions it must cause; an empty list
    // means that none may occur.
    struct Row {
        const char* name;
        std::function<void(const RealmAppClient&, StandInCore&)> run;
        std::vector<std::string> posts;  // name, and the object's first byte when one is posted
        std::vector<settings> actions;
    };
    const std::string mode(RealmAppEvents::modeChanged);
    const std::string decided(RealmAppEvents::requestDecided);
    const Row rows[] = {
        {"ready", [](const RealmAppClient& c, StandInCore&) { c.readinessChanged(true, "realm-one"); }, {mode},
         {notification_settings::RealmChanged{"realm-one"}}},
        {"not ready with a realm announces no realm",
         [](const RealmAppClient& c, StandInCore&) { c.readinessChanged(false, "realm-one"); }, {mode},
         {notification_settings::RealmChanged{std::nullopt}}},
        {"request decided", [](const RealmAppClient& c, StandInCore&) { c.requestDecided(Bytes(32, 9)); },
         {decided + " 9"}, {}},
        {"refresh with prompt",
         [](const RealmAppClient& c, StandInCore& core) {
             // refreshNotifications answers an awaitable and does nothing until it is run, so the
             // core's drive runs it to its end. The rows for the plain notices just call them.
             core.drive([&] { return c.refreshNotifications("realm-one", true); });
         },
         {}, {notification_settings::RealmChanged{"realm-one"}, notification_settings::PromptForSetup{}}},
        {"refresh without prompt",
         [](const RealmAppClient& c, StandInCore& core) {
             core.drive([&] { return c.refreshNotifications(std::nullopt, false); });
         },
         {}, {notification_settings::RealmChanged{std::nullopt}, notification_settings::Refresh{}}},
    };
    for (const auto& row : rows) {
        // Core, centre and both records are new for each row, so nothing announced by one row can
        // show up in the next.
        StandInCore core;
        std::vector<std::string> posts;
        std::vector<settings> actions;
        auto center = std::make_shared<AppNotificationCenter>();
        std::vector<AppNotificationCenter::Token> observations;
        for (const std::string& name : {mode, decided}) {
            // A post with an object is recorded as the name, a space and the first byte: Bytes(32,
            // 9) under requestDecided becomes that name followed by " 9". A post without an object
            // is the bare name, as for modeChanged.
            observations.push_back(center->observe(name, [&posts, name](const std::optional<Bytes>& object) {
                posts.push_back(object ? name + " " + std::to_string(object->at(0)) : name);
            }));
        }
        const auto client = RealmAppClient::live(
            core.io(), RealmAppAnnouncements{center, [&](settings action) { actions.push_back(std::move(action)); }});
        row.run(client, core);
        // Whole lists are compared, so a missing, extra or swapped entry fails. Posts and actions
        // are kept apart, so the order is checked within each list, not between them.
        EXPECT_EQ(posts, row.posts) << row.name;
        EXPECT_EQ(actions, row.actions) << row.name;
        // Announcements stay inside the app: none of these calls may send a request to the core.
        EXPECT_TRUE(core.received.empty()) << row.name;
    }
}

}  // namespace realm_app_client_test
}  // namespace
}  // namespace velthor::app::clients
