// RealmAppIO's setup, push-status and reconciliation requests against a
// stand-in core on the real IPC sockets: what the core's admission reads from
// each request, its timeout and core start, and how each reply is read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/clients/realm_app_stand_in_core.hpp"
#include "enrollment/enrollment_error.hpp"
#include "protocol/mac_core_connection.hpp"
#include "platform/ipc/client.hpp"
#include "schema/json_codec.hpp"

namespace velthor::app::clients {
namespace asio = boost::asio;

namespace {
namespace realm_app_requests_test {

using namespace std::chrono_literals;
namespace op = protocol::realm_operation;
using protocol::MacCoreIPCError;
using protocol::MacCoreIPCErrorCode;
using realm_app_testing::StandInCore;
using realm_app_testing::textBytes;

// Sends RealmAppIO's requests through one dispatcher, callOfTest, which turns a Call into the
// matching coroutine with fixed arguments and gives its result back as text. That lets the table
// tests treat unlike calls in the same way: set up a StandInCore, drive the call, then compare the
// operation received, the timeout, the number of core starts and the text or error. The fixed
// inputs below feed both the call and the expected request, so changing one moves both sides
// together. The last test leaves the dispatcher and follows enrollMac through its chain of steps.
enum class Call { configure, configureWithoutRootItem, publicKey, enrollApprover, pushStatus, reconcile };

// The title comes before the vault here, while enrollMac takes the vault first and the title
// second; the last test compares the two.
const protocol::MacRealmRootItem rootItemOfTest{"Velthor Root Key Pair", "vault-1"};
const std::string enrollmentOfTest = R"({"enrollment":"document"})";

// Builds a new value each time, because callOfTest moves the parts out of its copy while the table
// keeps another as the expected request. id-b is listed without originals, so the two collections
// need not match in size.
op::ReconcileNotifications reconcileOfTest() {
    return op::ReconcileNotifications{
        .requestIDs = {"id-a", "id-b"},
        .originals = {{"id-a", {Bytes{1, 2}, Bytes{3}}}},
        .cancellation = Bytes(32, 7),
    };
}

// One coroutine runs every call of the tables; the result as text.
asio::awaitable<std::string> callOfTest(RealmAppIO io, Call call) {
    switch (call) {
    case Call::configure:
        // There is no result to hand on, so a finished configure is reported as an empty string,
        // which the table expects whatever the core replied.
        co_await io.configure(textBytes(enrollmentOfTest), rootItemOfTest);
        co_return "";
    case Call::configureWithoutRootItem:
        co_await io.configure(textBytes(enrollmentOfTest), std::nullopt);
        co_return "";
    case Call::publicKey:
        co_return co_await io.publicKey();
    case Call::enrollApprover: {
        std::vector<std::string> roles{"approver", "requester"};
        co_return co_await io.enrollApprover("device-key", std::move(roles));
    }
    case Call::pushStatus:
        // Goes back from the decoded status to its raw text: the reply "unregisterPending" arrives
        // with JSON quotes and comes out without them.
        co_return std::string(schema::rawValue(co_await io.requestPushStatus()));
    case Call::reconcile: {
        auto reconcile = reconcileOfTest();
        const auto completions = co_await io.reconcileNotifications(
            std::move(reconcile.requestIDs), std::move(reconcile.originals), std::move(reconcile.cancellation));
        // Encoded again, so that an equal text shows that the reply survived both decoding and
        // encoding.
        co_return schema::encodeJsonText(completions);
    }
    }
    // Reached just for a value outside the enum, since each enumerator returns from the switch.
    co_return "unknown call";
}

// Serves as both the core's reply and the expected result. The three byte fields have different
// fill values, so a mix-up between them would change the text.
std::string completionsText() {
    realm_presentation::RealmNotificationCompletion completion;
    completion.identity.requestID = Bytes(32, 1);
    completion.identity.digest = Bytes(32, 2);
    completion.publicationDigest = Bytes(32, 3);
    return schema::encodeJsonText(std::vector<realm_presentation::RealmNotificationCompletion>{completion});
}

TEST(RealmAppRequestsTest, EachRequestCarriesItsOperationTimeoutAndStartAndReadsItsReply) {
    struct Row {
        const char* name;
        Call call;
        protocol::MacRealmRequest::Operation sent;
        std::chrono::seconds timeout;
        bool startsCore;
        std::string reply;
        std::string result;
    };
    // Enrolling an approver gets 300 s and the others 60 s. A public key comes back with its space
    // and newline untouched, but bad UTF-8 is replaced: FF can never occur in UTF-8 and C3 begins
    // a two-byte sequence that is cut short, so each becomes the three bytes EF BF BD, and the
    // four-byte reply gives an eight-byte string.
    const Row rows[] = {
        {"configure", Call::configure, op::Configure{textBytes(enrollmentOfTest), rootItemOfTest}, 60s, false,
         "any reply is ignored", ""},
        {"configure without root item", Call::configureWithoutRootItem,
         op::Configure{textBytes(enrollmentOfTest), std::nullopt}, 60s, false, "", ""},
        {"publicKey, not trimmed", Call::publicKey, op::PublicKey{}, 60s, true, " 2gYk3PublicKey\n",
         " 2gYk3PublicKey\n"},
        {"publicKey, ill-formed UTF-8 repaired", Call::publicKey, op::PublicKey{}, 60s, true, "ab\xFF\xC3",
         "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"enrollApprover", Call::enrollApprover, op::EnrollApprover{"device-key", {"approver", "requester"}}, 300s,
         true, "enrollment text", "enrollment text"},
        {"pushStatus", Call::pushStatus, op::PushStatus{}, 60s, false, R"("unregisterPending")",
         "unregisterPending"},
        {"reconcileNotifications", Call::reconcile, reconcileOfTest(), 60s, false, completionsText(),
         completionsText()},
    };
    for (const auto& row : rows) {
        StandInCore core;
        core.answer = [&](const protocol::MacRealmRequest&) { return textBytes(row.reply); };
        const auto io = core.io();
        EXPECT_EQ(core.drive([&] { return callOfTest(io, row.call); }), row.result) << row.name;
        // Exactly one request: a call must neither repeat itself nor send a second operation, and
        // the next line needs the element to exist.
        ASSERT_EQ(core.received.size(), 1u) << row.name;
        // Compares the whole variant, so both the kind of operation and its fields have to match.
        EXPECT_EQ(core.received[0].operation, row.sent) << row.name;
        // The list must have one entry, which also rules out a request sent without a timeout.
        EXPECT_EQ(core.timeouts, (std::vector<std::optional<platform::async::Clock::Duration>>{row.timeout}))
            << row.name;
        // Calls marked false go out without asking for a start; the two kinds marked true ask for
        // it once per call.
        EXPECT_EQ(core.starts, row.startsCore ? 1 : 0) << row.name;
    }
}

// Each call meets its failures under separate cores, so the requests and replaced functions of one
// case do not reach the next.
TEST(RealmAppRequestsTest, FailuresAreThrownAsTheyCame) {
    const Call calls[] = {Call::configure, Call::publicKey, Call::enrollApprover, Call::pushStatus, Call::reconcile};
    for (const Call call : calls) {
        // A scoped enum does not print by itself, so messages show its position: 2 stands for
        // publicKey, as configureWithoutRootItem takes 1.
        const auto name = static_cast<int>(call);
        {
            // The core fails the request: its error reply, unavailable in the
            // core's error domain, as it arrived.
            StandInCore core;
            core.answer = [](const protocol::MacRealmRequest&) -> Bytes { throw std::runtime_error("refused"); };
            const auto io = core.io();
            try {
                core.drive([&] { return callOfTest(io, call); });
                ADD_FAILURE() << "no failure for call " << name;
            } catch (const platform::ipc::RemoteError& error) {
                // The reply carries a domain and a number; the text "refused" thrown inside the
                // core is no part of what is compared.
                EXPECT_EQ(error.error(), (platform::ipc::WireError{std::string(protocol::MacCoreIdentity::errorDomain), 0})) << name;
            }
        }
        {
            // No core listens at all.
            StandInCore core;
            auto io = core.io();
            // A name inside this core's own directory at which nothing listens, so the connection
            // attempt itself fails.
            const auto absent = core.dir.path() / "absent";
            const auto clock = core.clock;
            // Uses the real connection code and changes just the path. The lambda is a plain
            // function that hands on the connection's awaitable, so the error arrives as the
            // connection raised it.
            io.perform = [absent, clock](Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                                         protocol::MacCoreClientRole role) {
                return protocol::MacCoreConnection::perform(std::move(request), timeout, role, absent, *clock);
            };
            try {
                core.drive([&] { return callOfTest(io, call); });
                ADD_FAILURE() << "no failure for call " << name;
            } catch (const MacCoreIPCError& error) {
                EXPECT_EQ(error.code(), MacCoreIPCErrorCode::unavailable) << name;
            }
        }
        {
            // The connection's deadline, and a start that fails (nothing is
            // sent then), pass unchanged.
            StandInCore core;
            auto io = core.io();
            // Counts over both runs below and is not reset in between, which the last check of
            // this block relies on.
            int sent = 0;
            io.perform = [&sent](Bytes, std::optional<platform::async::Clock::Duration>,
                                 protocol::MacCoreClientRole) -> asio::awaitable<Bytes> {
                ++sent;
                // The co_return below is unreachable but makes this lambda a coroutine, so the
                // error is raised when the call is awaited.
                throw MacCoreIPCError(MacCoreIPCErrorCode::deadline);
                co_return Bytes{};
            };
            try {
                core.drive([&] { return callOfTest(io, call); });
                ADD_FAILURE() << "no failure for call " << name;
            } catch (const MacCoreIPCError& error) {
                EXPECT_EQ(error.code(), MacCoreIPCErrorCode::deadline) << name;
            }
            EXPECT_EQ(sent, 1) << name;
            // Replaced after the first run, so that the deadline above is tested with a working
            // start and the failed start on its own.
            io.ensureCoreStarted = []() -> asio::awaitable<void> {
                throw MacCoreIPCError(MacCoreIPCErrorCode::unauthorized);
                co_return;
            };
            // Has to agree with the startsCore column of the table in the test above.
            const bool startsCore = call == Call::publicKey || call == Call::enrollApprover;
            try {
                core.drive([&] { return callOfTest(io, call); });
            } catch (const MacCoreIPCError& error) {
                EXPECT_EQ(error.code(), startsCore ? MacCoreIPCErrorCode::unauthorized : MacCoreIPCErrorCode::deadline)
                    << name;
            }
            // publicKey stops at the failed start and stays at 1; configure never asks for a
            // start, sends again and reaches 2.
            EXPECT_EQ(sent, startsCore ? 1 : 2) << name;
        }
    }
}

TEST(RealmAppRequestsTest, RepliesOfTheWrongShapeAreDecodingErrors) {
    // Two kinds of bad reply for each call. For the status: valid JSON that names no known status,
    // and text that is not JSON at all. For the completions: an object where a list belongs, and a
    // list whose element has an empty identity.
    const struct {
        Call call;
        const char* reply;
    } rows[] = {
        {Call::pushStatus, R"("asleep")"},
        {Call::pushStatus, "waiting"},
        {Call::reconcile, "{}"},
        {Call::reconcile, R"([{"identity":{}}])"},
    };
    for (const auto& row : rows) {
        StandInCore core;
        core.answer = [&](const protocol::MacRealmRequest&) { return textBytes(row.reply); };
        const auto io = core.io();
        // The transport succeeds here, so the error comes from reading the reply; broken JSON and
        // a wrong shape must give the same exception type.
        EXPECT_THROW(core.drive([&] { return callOfTest(io, row.call); }), schema::JsonDecodingError) << row.reply;
    }
}

TEST(RealmAppRequestsTest, EnrollMacAsksTheKeyThenTheEnrollmentThenConfigures) {
    struct Issued {
        std::string key, vaultID, itemTitle;
        bool canApprove = false;
    };
    std::vector<Issued> issued;
    bool refuse = false;
    EnrollRealm enrollRealm = [&](std::string key, std::string vaultID, std::string itemTitle,
                                  bool canApprove) -> asio::awaitable<std::string> {
        // Recorded before the refusal is checked, so a refused attempt is added as well.
        issued.push_back({key, vaultID, itemTitle, canApprove});
        if (refuse) {
            throw enrollment::EnrollmentAuthorizationError(enrollment::EnrollmentAuthorizationErrorCode::wrongRootKey);
        }
        // The key becomes part of the text, so the configure request can show that the core's key
        // went through the service and back: macKey gives "enrollment for macKey".
        co_return "enrollment for " + key;
    };
    StandInCore core;
    core.answer = [](const protocol::MacRealmRequest& request) {
        // Answers by operation and not by order, so the sequence is proved by core.received alone.
        return textBytes(std::holds_alternative<op::PublicKey>(request.operation) ? "macKey" : "");
    };
    const auto io = core.io();
    core.drive([&] { return io.enrollMac("vault-1", "Velthor Root Key Pair", enrollRealm); });
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].key, "macKey");
    EXPECT_EQ(issued[0].vaultID, "vault-1");
    EXPECT_EQ(issued[0].itemTitle, "Velthor Root Key Pair");
    // The caller passes no such flag; enrollMac itself asks for an enrollment that can approve.
    EXPECT_TRUE(issued[0].canApprove);
    ASSERT_EQ(core.received.size(), 2u);
    EXPECT_EQ(core.received[0].operation, protocol::MacRealmRequest::Operation(op::PublicKey{}));
    EXPECT_EQ(core.received[1].operation,
              protocol::MacRealmRequest::Operation(op::Configure{textBytes("enrollment for macKey"), rootItemOfTest}));
    // One start for two requests: publicKey asks for it, and the configure that follows does not.
    EXPECT_EQ(core.starts, 1);

    // The enrollment service refuses: its error, and no configure.
    refuse = true;
    core.received.clear();
    EXPECT_THROW(core.drive([&] { return io.enrollMac("vault-1", "Velthor Root Key Pair", enrollRealm); }),
                 enrollment::EnrollmentAuthorizationError);
    // The key is fetched before the service is asked, so that request still appears; the refusal
    // ends the chain before configure.
    EXPECT_EQ(core.operations(), std::vector<std::string>{"publicKey"});
}

}  // namespace realm_app_requests_test
}  // namespace
}  // namespace velthor::app::clients
