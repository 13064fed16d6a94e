// The realm app client against a stand-in core that listens on the real IPC
// sockets (in a private temporary runtime directory).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VelthorApp/clients/realm_app_client.hpp"
#include "VelthorMacIPC/mac_core_connection.hpp"
#include "VelthorMacIPC/mac_core_listener.hpp"
#include "VelthorMacIPC/realm_request.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/temp_directory.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app {
namespace {
namespace realm_app_client_test {

using namespace std::chrono_literals;
namespace op = ipc::realm_operation;

// Records each decoded request and replies with whatever the test's answer function returns.
// Client and listener share one io_context, so driving it serves both ends. The listener is
// declared last and is therefore destroyed first, while the directory and context it uses still
// exist.
struct StandInCore {
    platform::testing::TempDirectory dir;
    boost::asio::io_context context;
    std::shared_ptr<platform::async::ContinuousClock> clock = std::make_shared<platform::async::ContinuousClock>();
    std::vector<ipc::MacRealmRequest> received;
    // Must be set before a request arrives, since calling an empty std::function throws. A test
    // can also make it throw to play a failing core.
    std::function<Bytes(const ipc::MacRealmRequest&)> answer;
    std::unique_ptr<ipc::MacCoreListener> listener;

    StandInCore() {
        std::map<std::string, std::vector<std::filesystem::path>, std::less<>> allowed;
        for (auto role : {ipc::MacCoreClientRole::ui, ipc::MacCoreClientRole::sshAgent,
                          ipc::MacCoreClientRole::requester, ipc::MacCoreClientRole::notificationService}) {
            // The peer here is the test process itself, so its own executable is the one allowed
            // for each role.
            allowed[std::string(ipc::MacCoreIdentity::serviceFor(role))] = {"/proc/self/exe"};
        }
        auto handler = [this](ipc::MacCoreClientRole, Bytes request) -> asio::awaitable<Bytes> {
            // Recorded before the answer is computed, so a request whose answer throws still shows
            // up in received.
            received.push_back(ipc::MacRealmRequest::decode(request));
            co_return answer(received.back());
        };
        listener = std::make_unique<ipc::MacCoreListener>(
            context.get_executor(), std::move(handler),
            std::make_shared<platform::ipc::ExecutablePeerPolicy>(std::move(allowed)));
        // Listens in the same directory that io() passes to the connection; the two must match for
        // the client to find the sockets.
        listener->resume(dir.path());
    }
    ~StandInCore() {
        // The handler holds this, so the context is driven until the listener has stopped, before
        // the members go away.
        listener->invalidate();
        platform::testing::driveUntilFinished(context, [this] { return listener->stopped(); });
    }

    RealmAppIO io() {
        // perform captures this and uses the directory and clock, so the returned object must not
        // outlive the core.
        return RealmAppIO{
            .perform = [this](Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                              ipc::MacCoreClientRole role) {
                return ipc::MacCoreConnection::perform(std::move(request), timeout, role, dir.path(), *clock);
            },
            .ensureCoreStarted = []() -> asio::awaitable<void> { co_return; },
            .clock = clock,
        };
    }

    template <class F>
    auto drive(F body) {
        return platform::testing::driveUntilFinished(context, std::move(body));
    }

    std::vector<std::string> operations() const {
        std::vector<std::string> names;
        for (const auto& r : received) {
            names.emplace_back(r.operationName());
        }
        return names;
    }
};

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

schema::RealmSnapshot sampleSnapshot() {
    schema::RealmSnapshot s;
    s.enabled = true;
    s.realm = "realm-one";
    s.canApprove = true;
    s.hasApproverToken = true;
    return s;
}

// Cuts the JSON at arbitrary bytes, which works only if the pages are joined before decoding.
TEST(RealmAppClientTest, SnapshotPagesAreRequestedInTurnAndJoined) {
    const std::string json = schema::encodeJsonText(sampleSnapshot());
    struct Row {
        const char* name;
        std::vector<std::size_t> lengths;  // payload length of each page
    };
    // The last page takes the rest of the division: 100 bytes give pages of 33, 33 and 34, and the
    // row with the empty page gives 33, 0 and 67.
    const std::size_t third = json.size() / 3;
    const Row rows[] = {
        {"one page", {json.size()}},
        {"three pages", {third, third, json.size() - 2 * third}},
        {"an empty page with a next cursor", {third, 0, json.size() - third}},
    };
    for (const auto& row : rows) {
        StandInCore core;
        std::size_t served = 0;
        std::size_t offset = 0;
        const auto id = *schema::Uuid::fromText("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
        core.answer = [&](const ipc::MacRealmRequest&) {
            ipc::MacRealmSnapshotPage page;
            // After the increment, served counts this page too. With three pages, the first and
            // second replies carry a cursor and the third does not, which ends the load.
            const std::size_t length = row.lengths[served++];
            page.payload = textBytes(std::string_view(json).substr(offset, length));
            offset += length;
            if (served < row.lengths.size()) {
                page.next = ipc::MacRealmSnapshotCursor{id, static_cast<std::int64_t>(offset)};
            }
            return schema::encodeJsonData(page);
        };
        const auto io = core.io();
        const auto snapshot = core.drive([&] { return io.loadRealmSnapshot(); });
        // Compares the encoded text, so a difference in any encoded field shows.
        EXPECT_EQ(schema::encodeJsonText(snapshot), json) << row.name;
        ASSERT_EQ(core.received.size(), row.lengths.size()) << row.name;
        EXPECT_EQ(core.operations().front(), "snapshot");
        for (std::size_t i = 1; i < core.received.size(); ++i) {
            // Requests after the first must be page requests; std::get throws for another
            // operation. Each has to return the snapshot id from the cursor.
            const auto& page = std::get<op::SnapshotPage>(core.received[i].operation);
            EXPECT_EQ(page.cursor.snapshotID, id);
        }
    }
}

// A core that keeps answering empty pages with a next cursor (in memory: the
// cap is about counting, not the socket).
TEST(RealmAppClientTest, APageLoopEndsAtThePageCap) {
    StandInCore core;
    const auto id = *schema::Uuid::fromText("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    std::size_t requests = 0;
    auto io = core.io();
    io.perform = [&](Bytes, std::optional<platform::async::Clock::Duration>,
                     ipc::MacCoreClientRole) -> asio::awaitable<Bytes> {
        ++requests;
        ipc::MacRealmSnapshotPage page;
        // The cursor makes no progress, so the page cap is what ends the loop; the empty payloads
        // add nothing towards the byte limit.
        page.next = ipc::MacRealmSnapshotCursor{id, 0};
        co_return schema::encodeJsonData(page);
    };
    EXPECT_THROW(core.drive([&] { return io.loadRealmSnapshot(); }), RealmSnapshotLoadError);
    // Exact, because the cap is checked before a request: the load throws instead of sending one
    // more.
    EXPECT_EQ(requests, RealmAppIO::maximumLoadPages);
}

TEST(RealmAppClientTest, DecideMapsRepliesAndSendsNoSelectionsWithARejection) {
    StandInCore core;
    schema::RealmPresentationRequest request;
    // Different fill bytes for id and digest, so that a mix-up of the two would show in the digest
    // check below.
    request.requestID = Bytes(32, 1);
    request.digest = Bytes(32, 2);
    request.realm = "realm-one";
    request.expiresAt = 2000;
    schema::RealmPresentationAccess access;
    access.access = schema::RealmAccess{"item", schema::RealmPermission::read, "vault"};
    request.access.push_back(access);
    // Matches the request's single access, so one selection fits and two are one too many.
    const schema::RealmItemSelection selection{access.access, "i1", "v1"};

    struct Row {
        const char* name;
        std::string reply;
        bool approve;
        std::vector<schema::RealmItemSelection> given;
        DecisionOutcome expected;
        std::size_t sentSelections;
    };
    // The rejection row gives two selections, which an approval of this request would refuse; it
    // completes because a rejection does not look at them. The undecodable reply is an array and
    // fails after the request was sent, so that row still expects one received request.
    const Row rows[] = {
        {"alreadyDecided", R"({"alreadyDecided":{}})", true, {selection}, DecisionOutcome::completed(), 1},
        {"completed", R"({"completed":{}})", true, {selection}, DecisionOutcome::completed(), 1},
        {"failed", R"({"failed":{"_0":"itemNotFound"}})", true, {selection},
         DecisionOutcome::failed(schema::RealmDecisionFailure::itemNotFound), 1},
        {"rejection", R"({"completed":{}})", false, {selection, selection}, DecisionOutcome::completed(), 0},
        {"undecodable reply", "[]", true, {}, DecisionOutcome::failed(schema::RealmDecisionFailure::other), 0},
    };
    for (const auto& row : rows) {
        // All rows share one core, so earlier requests are removed before counting.
        core.received.clear();
        core.answer = [&](const ipc::MacRealmRequest&) { return textBytes(row.reply); };
        // Default announcements are enough, since decide does not announce anything.
        auto client = RealmAppClient::live(core.io(), RealmAppAnnouncements{});
        const auto outcome =
            core.drive([&] { return client.decide(request, row.approve, std::nullopt, row.given); });
        EXPECT_EQ(outcome, row.expected) << row.name;
        ASSERT_EQ(core.received.size(), 1u) << row.name;
        const auto& decide = std::get<op::Decide>(core.received[0].operation);
        EXPECT_EQ(decide.approve, row.approve);
        EXPECT_EQ(decide.requestDigest, request.digest);
        EXPECT_EQ(decide.selections.size(), row.sentSelections) << row.name;
    }
    // Selections that do not fit the request: nothing is sent, failed(other).
    core.received.clear();
    auto client = RealmAppClient::live(core.io(), RealmAppAnnouncements{});
    const auto refused = core.drive([&] { return client.decide(request, true, std::nullopt, {selection, selection}); });
    EXPECT_EQ(refused, DecisionOutcome::failed(schema::RealmDecisionFailure::other));
    // Shows that the failure arose before sending and not from a reply.
    EXPECT_TRUE(core.received.empty());
}

TEST(RealmAppClientTest, ReceiveAndPushRequests) {
    StandInCore core;
    core.answer = [](const ipc::MacRealmRequest&) { return textBytes(R"({"unavailable":{}})"); };
    const auto io = core.io();
    // The core would also answer unavailable, so the empty list below is what proves that this
    // receipt was made locally.
    auto none = core.drive([&] { return io.receive(textBytes("packet"), std::nullopt); });
    EXPECT_TRUE(std::holds_alternative<ipc::request_receipt::Unavailable>(none));
    EXPECT_TRUE(core.received.empty());
    // An id without a packet becomes receiveByID; with a packet the same call becomes receive.
    core.drive([&] { return io.receive(std::nullopt, Bytes(32, 3)); });
    core.drive([&] { return io.receive(textBytes("packet"), Bytes(32, 3)); });
    EXPECT_EQ(core.operations(), (std::vector<std::string>{"receiveByID", "receive"}));

    core.received.clear();
    // An empty body is not valid JSON. registerPush still succeeds because it does not decode its
    // reply.
    core.answer = [](const ipc::MacRealmRequest&) { return Bytes{}; };
    for (auto environment : {APNSEnvironmentClient::sandbox(), APNSEnvironmentClient::production()}) {
        core.drive([&] { return io.registerPush(Bytes{1, 2}, environment); });
    }
    ASSERT_EQ(core.received.size(), 2u);
    EXPECT_EQ(std::get<op::RegisterPush>(core.received[0].operation).environment, "sandbox");
    EXPECT_EQ(std::get<op::RegisterPush>(core.received[1].operation).environment, "production");
    // An environment that cannot be read: the error, nothing sent.
    APNSEnvironmentClient failing;
    failing.current = []() -> APNSEnvironment { throw APNSEnvironmentError(APNSEnvironmentErrorCode::unconfigured); };
    EXPECT_THROW(core.drive([&] { return io.registerPush(Bytes{1}, failing); }), APNSEnvironmentError);
    // Still the two requests from the loop: the environment is read before the operation is built.
    EXPECT_EQ(core.received.size(), 2u);
    // activate and refreshPush drop failures.
    core.answer = [](const ipc::MacRealmRequest&) -> Bytes { throw std::runtime_error("refused"); };
    // An exception escaping from either call would fail the test, so these need no expectation of
    // their own.
    core.drive([&] { return io.activate(); });
    core.drive([&] { return io.refreshPush(); });
    // The request did reach the core, so the failure was dropped and not avoided by skipping the
    // send.
    EXPECT_EQ(core.operations().back(), "refreshPush");
}

}  // namespace realm_app_client_test
}  // namespace
}  // namespace velthor::app
