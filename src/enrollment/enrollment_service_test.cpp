/*
 * Exercises enrollment end to end and in pieces: a client connection starts the service program,
 * which works against a fake `op` whose items and recorded calls are then inspected. Other cases
 * replace the service with a small script that sends a chosen error reply, check the mapping from
 * exceptions to reply codes directly, or drive the coordinator alone in a local io_context. The
 * fixture points HOME at the fake's directory, because the started programs find its state through
 * it. Tests that stop an operation midway poll with a shared helper, which runs the context in
 * short slices under a time limit.
 */
#include "enrollment/enrollment_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "enrollment/enrollment_connection.hpp"
#include "enrollment/enrollment_protocol.hpp"
#include "enrollment/enrollment_test_support.hpp"
#include "enrollment/root_item.hpp"
#include "identity/identity_store.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/errors.hpp"
#include "platform/ipc/server.hpp"
#include "platform/secret_store.hpp"

namespace velthor::enrollment {
namespace {

using Code = EnrollmentAuthorizationErrorCode;
using identity::RealmRole;
using testing::expectEnrollmentError;

// The service programs started by the client inherit HOME, where the fake
// `op` keeps its state.
class EnrollmentService : public ::testing::Test {
protected:
    // An unset HOME leaves savedHome_ empty, so TearDown can tell it from an empty value and unset
    // it again.
    void SetUp() override {
        if (const char* home = ::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", world_.settings.home.c_str(), 1);
    }
    void TearDown() override {
        if (savedHome_) {
            ::setenv("HOME", savedHome_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    // Refreshes items_ and points into it, so the next call invalidates an earlier pointer; null
    // when `op` holds no item.
    const fakes::FakeOpItem* rootItem() {
        items_ = world_.op.items();
        return items_.empty() ? nullptr : &items_.front();
    }
    // The first field with the label wins; a missing field gives an empty string, just like an
    // empty one.
    static std::string field(const fakes::FakeOpItem& item, std::string_view label) {
        for (const auto& field : item.fields) {
            if (field.label == label) return field.value;
        }
        return {};
    }

    testing::FakeOpWorld world_;
    MacEnrollmentConnection connection_{testing::bundleEnrollment()};
    std::optional<std::string> savedHome_;
    std::vector<fakes::FakeOpItem> items_;
};

// Takes one vault through three enrollments in turn: the first creates the root item, the second
// finds it for another device, and the third reuses it. The order matters, since the later steps
// need the item and realm of the first.
TEST_F(EnrollmentService, EnrollsThisDeviceThenAnotherThroughOpRun) {
    const std::string title(MacEnrollmentConnection::defaultRealmItemTitle);
    testing::drive(connection_.checkCLI());
    EXPECT_EQ(testing::drive(connection_.listVaults()),
              (std::vector<MacEnrollmentVault>{{world_.vault, "Private"}}));

    // This device: the root item is created and the enrollment issued in the
    // service; the identity store imports it for this device's key.
    asio::io_context context;
    // Backs the device's key between publicKey and importDocument; the enrollment is made for that
    // key, so both calls must use the same store.
    platform::InMemorySecretStore keychain;
    platform::async::WallClock wallClock;
    identity::RealmIdentityStore store(context.get_executor(), keychain, wallClock);
    auto enrollThisDevice = [&]() -> asio::awaitable<identity::RealmEnrollmentDocument> {
        const std::string deviceKey = co_await store.publicKey();
        const std::string enrollment = co_await connection_.enrollRealm(deviceKey, world_.vault, title, true);
        co_return co_await store.importDocument(Bytes(enrollment.begin(), enrollment.end()), true);
    };
    const auto document = platform::testing::driveUntilFinished(context, enrollThisDevice, std::chrono::seconds(30));
    const auto* item = rootItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->title, title);
    EXPECT_EQ(item->category, "API Credential");
    EXPECT_EQ(document.realm, field(*item, "root-public-key"));
    EXPECT_EQ(document.origin, testing::bundleOrigin);
    // The create call being the last one shows that no `op run` followed: the first enrollment is
    // issued with the keys still at hand in the service.
    const auto created = world_.op.calls().back();
    EXPECT_EQ(created.arguments,
              (std::vector<std::string>{"item", "create", "-", "--vault", world_.vault, "--category", "API Credential",
                                        "--title=" + title, "--format", "json"}));
    // Position 0 makes this a prefix check. The fields arrive on standard input, which the `-`
    // argument stands for, and so stay out of the argument list.
    EXPECT_EQ(created.input.find("{\"fields\":[{\"label\":\"root-public-key\",\"type\":\"STRING\",\"value\":"), 0U);

    // Another device, through `op run` and the program's device mode.
    const testing::TestDevice other;
    // The roles are given in the reverse of the issued order; the command line and the credential
    // below both show approver first.
    const std::string enrollment = testing::drive(connection_.enrollDevice(
        other.publicKey(), document.realm, "https://other.example", {"requester", "approver"}, world_.vault, title));
    const auto [otherDocument, roles] = other.open(enrollment);
    EXPECT_EQ(otherDocument.realm, document.realm);
    EXPECT_EQ(otherDocument.origin, "https://other.example");
    // Issued as parsed: sorted by raw name, whatever order the caller gave.
    EXPECT_EQ(roles, (std::vector<RealmRole>{RealmRole::approver, RealmRole::requester}));
    const auto run = world_.op.calls().back();
    EXPECT_EQ(run.arguments, (std::vector<std::string>{"run", "--", testing::bundleEnrollment().string(),
                                                       "--issue-realm-device", "approver,requester", document.realm,
                                                       "https://other.example"}));
    const std::string reference = "op://" + world_.vault + "/" + item->id + "/";
    // Equality of the whole map shows that nothing else is passed on and that the key variables
    // hold references, not key text. The request private key appears because the roles include
    // approver.
    EXPECT_EQ(run.environment, (std::map<std::string, std::string>{
                                   {"HOME", world_.settings.home},
                                   {"LANG", "en_US.UTF-8"},
                                   {"OP_BIOMETRIC_UNLOCK_ENABLED", "true"},
                                   {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                   {"VELTHOR_ENROLLMENT_REALM_REQUEST_PRIVATE_KEY",
                                    reference + "realm-request-private-key"},
                                   {"VELTHOR_ENROLLMENT_REALM_REQUEST_PUBLIC_KEY",
                                    reference + "realm-request-public-key"},
                                   {"VELTHOR_ENROLLMENT_ROOT_PRIVATE_KEY", reference + "root-private-key"},
                                   {"VELTHOR_ENROLLMENT_ROOT_PUBLIC_KEY", reference + "root-public-key"},
                               }));

    // Enrolling again reuses the item, issuing through `op run` as requester.
    const testing::TestDevice third;
    const auto reused = testing::drive(connection_.enrollRealmRequester(third.publicKey(), world_.vault, title));
    EXPECT_EQ(third.open(reused).second, std::vector<RealmRole>{RealmRole::requester});
    EXPECT_EQ(world_.op.items().size(), 1U);
    // Index 3 is the mode, after `run`, `--` and the program; without approver it is the plain
    // one.
    EXPECT_EQ(world_.op.calls().back().arguments.at(3), "--issue-realm");
}

// The steps share one fake `op` and build on each other: the item count goes from 0 to 2 with the
// two added items, then to 3 with the one created as "Fresh".
TEST_F(EnrollmentService, FailuresArriveAsTheirCases) {
    const testing::TestDevice device;
    const std::string title = "Root";
    // Refused before `op` runs.
    expectEnrollmentError([&] { testing::drive(connection_.enrollRealm("not a key", world_.vault, title, true)); },
                          Code::invalidRequest);
    expectEnrollmentError([&] {
        testing::drive(connection_.enrollDevice(device.publicKey(), "not a realm", "https://o.example", {"approver"},
                                                world_.vault, title));
    },
                          Code::invalidRequest);
    // No recorded call proves that both requests were refused by their own checks, not by `op`.
    EXPECT_TRUE(world_.op.calls().empty());
    // No item to issue from; then two that differ only in case.
    const std::string realm = testing::TestDevice().publicKey();
    // The realm is a well-formed key that belongs to no item, so the request passes the format
    // checks and fails only at the search by title.
    expectEnrollmentError([&] {
        testing::drive(connection_.enrollDevice(device.publicKey(), realm, "https://o.example", {"approver"},
                                                world_.vault, title));
    },
                          Code::rootItemNotFound);
    world_.op.addItem(world_.vault, "root", {});
    world_.op.addItem(world_.vault, "ROOT", {}, true);
    expectEnrollmentError([&] { testing::drive(connection_.enrollRealm(device.publicKey(), world_.vault, title, true)); },
                          Code::ambiguousRootItem);
    EXPECT_EQ(world_.op.items().size(), 2U);
    // A created item reported under another title stays in 1Password.
    world_.op.setReportedTitle("Renamed");
    expectEnrollmentError(
        [&] { testing::drive(connection_.enrollRealm(device.publicKey(), world_.vault, "Fresh", false)); },
        Code::invalidCredential);
    EXPECT_EQ(world_.op.items().size(), 3U);
    // The user declines in 1Password.
    world_.op.setReportedTitle(std::nullopt);
    world_.op.setDenied(true);
    expectEnrollmentError([&] { testing::drive(connection_.enrollRealm(device.publicKey(), world_.vault, "Fresh", true)); },
                          Code::authorizationFailed);
}

// Two ways to have no service: the program does not exist, or it starts and exits without
// answering. The client reports both alike.
TEST_F(EnrollmentService, AProgramThatCannotStartIsHelperUnavailable) {
    const MacEnrollmentConnection missing(world_.home / "no-such-program");
    expectEnrollmentError([&] { testing::drive(missing.checkCLI()); }, Code::helperUnavailable);
    // A program that is no enrollment service ends the connection without a reply.
    const MacEnrollmentConnection wrong("/bin/true");
    expectEnrollmentError([&] { testing::drive(wrong.checkCLI()); }, Code::helperUnavailable);
}

// A stand-in service on the connection (descriptor 3): it echoes the
// handshake, answers the call with the error reply (domain, code) and waits
// for the client to close.
std::filesystem::path errorReplyService(const std::filesystem::path& directory, const std::string& domain,
                                        std::int64_t code) {
    const auto path = directory / ("error-reply-" + std::to_string(code) + "-" + std::to_string(domain.size()));
    // A frame is a 13-byte big-endian header (4-byte payload length, 8-byte identifier, 1-byte
    // kind) and the payload. Kind 2 returns the handshake; kind 3 is the error: 2-byte domain
    // length, domain, signed 8-byte code. The last read keeps the connection open until the client
    // has closed it. The stream is a temporary, so the file is flushed and closed at the end of
    // this statement, before it is run.
    std::ofstream(path) << "#!/usr/bin/env python3\n"
                           "import os, struct\n"
                           "def exact(n):\n"
                           "    data = b''\n"
                           "    while len(data) < n:\n"
                           "        chunk = os.read(3, n - len(data))\n"
                           "        if not chunk: raise SystemExit(0)\n"
                           "        data += chunk\n"
                           "    return data\n"
                           "def frame():\n"
                           "    length, ident, kind = struct.unpack('>IQB', exact(13))\n"
                           "    return ident, exact(length)\n"
                           "def send(ident, kind, payload):\n"
                           "    os.write(3, struct.pack('>IQB', len(payload), ident, kind) + payload)\n"
                           "ident, handshake = frame()\n"
                           "send(ident, 2, handshake)\n"
                           "ident, _ = frame()\n"
                           "domain = '"
                        << domain << "'.encode()\n"
                        << "send(ident, 3, struct.pack('>H', len(domain)) + domain + struct.pack('>q', " << code
                        << "))\n"
                           "exact(1)\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// The client's reading of an error reply: a code of an enrollment failure in
// the enrollment's domain is that failure; an unknown code, or an error of
// another domain, is invalidCredential.
TEST_F(EnrollmentService, ErrorRepliesOutsideTheEnrollmentCodesAreInvalidCredential) {
    const std::string domain(MacEnrollmentProtocol::errorDomain);
    // 0 and 10 lie next to helperUnavailable (1) and rootItemNotFound (9). 5 and 9 come back under
    // another domain to show that a known number alone is not enough.
    const struct {
        std::string domain;
        std::int64_t code;
        Code expected;
    } cases[] = {
        {domain, 9, Code::rootItemNotFound},
        {domain, 5, Code::invalidRequest},
        {domain, 42, Code::invalidCredential},
        {domain, 10, Code::invalidCredential},
        {domain, 0, Code::invalidCredential},
        {domain, -1, Code::invalidCredential},
        {"me.qlx.velthor.core.ipc", 5, Code::invalidCredential},
        {"", 9, Code::invalidCredential},
    };
    for (const auto& c : cases) {
        const MacEnrollmentConnection connection(errorReplyService(world_.home.path(), c.domain, c.code));
        expectEnrollmentError([&] { testing::drive(connection.checkCLI()); }, c.expected,
                              c.domain + " " + std::to_string(c.code));
    }
}

TEST(ReplyCode, EnrollmentFailuresKeepTheirCodeEverythingElseIsFive) {
    EXPECT_EQ(replyCode(std::make_exception_ptr(EnrollmentAuthorizationError(Code::wrongRootKey))), 6);
    EXPECT_EQ(replyCode(std::make_exception_ptr(platform::async::TaskCancelled())), 5);
    EXPECT_EQ(replyCode(std::make_exception_ptr(std::runtime_error("decoding"))), 5);
    EXPECT_EQ(replyCode(std::make_exception_ptr(platform::ipc::RequestRefused(platform::ipc::RefusalCode::busy))), 3);
}

TEST(ReplyCode, EachFailureKindAnswersItsCode) {
    using platform::ipc::RefusalCode;
    auto refused = [](RefusalCode code) { return std::make_exception_ptr(platform::ipc::RequestRefused(code)); };
    // Of the refusals only busy has a number of its own. The last row is a thrown int, which shows
    // that the mapping does not rely on std::exception.
    const struct {
        const char* name;
        std::exception_ptr error;
        std::int64_t code;
    } cases[] = {
        {"helper unavailable", std::make_exception_ptr(EnrollmentAuthorizationError(Code::helperUnavailable)), 1},
        {"root item not found", std::make_exception_ptr(EnrollmentAuthorizationError(Code::rootItemNotFound)), 9},
        {"refused busy", refused(RefusalCode::busy), 3},
        {"refused too large", refused(RefusalCode::tooLarge), 5},
        {"refused unauthorized", refused(RefusalCode::unauthorized), 5},
        {"refused cancelled", refused(RefusalCode::cancelled), 5},
        {"aborted Asio operation",
         std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)), 5},
        {"no std::exception", std::make_exception_ptr(7), 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replyCode(c.error), c.code) << c.name;
    }
}

// Runs the context until `done` holds; false when it does not within 10 s.
template <class Predicate>
bool runUntil(asio::io_context& context, Predicate done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
        // A context that ran out of work stays stopped until it is restarted, and work spawned
        // later would not run.
        if (context.stopped()) context.restart();
        // The 10 ms slice returns even when no handler is ready, so a condition outside the
        // context, such as a process ending, is looked at again.
        context.run_one_for(std::chrono::milliseconds(10));
    }
    // Asked once more, so a condition met during the last slice still counts.
    return done();
}

// A client that gives up closes its connection: the service cancels the
// running operation, and the operation's op child is stopped and reaped.
TEST_F(EnrollmentService, ClosingTheConnectionMidOperationStopsTheOpChild) {
    // Keeps `op` from finishing, so the listing is still in progress when the call is cancelled.
    world_.op.setHeld(true);
    asio::io_context context;
    auto call = platform::async::spawn(context.get_executor(), connection_.listVaults());
    ASSERT_TRUE(runUntil(context, [&] { return world_.op.heldPid().has_value(); }));
    // Copied now, because it is needed after `op` has ended. Signal 0 below delivers nothing and
    // only asks whether the process exists.
    const pid_t op = *world_.op.heldPid();
    EXPECT_EQ(::kill(op, 0), 0) << "op runs while the operation waits for it";
    call.cancel();
    ASSERT_TRUE(runUntil(context, [&] { return call.isFinished(); }));
    std::exception_ptr ended;
    try {
        call.takeResult();
    } catch (...) {
        ended = std::current_exception();
    }
    EXPECT_TRUE(platform::async::isCancellation(ended)) << "the call ends as cancelled";
    // A killed child that nobody has waited for still answers signal 0, so this holds only once
    // `op` is reaped as well as stopped.
    EXPECT_TRUE(runUntil(context, [&] { return ::kill(op, 0) != 0; })) << "op still runs after the connection closed";
}

TEST(IssuanceCoordinator, OneOperationAtATimeAndNothingAfterCancel) {
    asio::io_context context;
    IssuanceCoordinator coordinator(context.get_executor());
    bool firstCancelled = false;
    // Waits 30 seconds, longer than runUntil's 10, so within this test only a cancellation can end
    // it.
    auto slow = [&]() -> asio::awaitable<std::string> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (...) {
            firstCancelled = true;
            throw;
        }
        co_return "late";
    };
    auto first = platform::async::spawn(context.get_executor(), coordinator.run(slow));
    // Spawned work may not start before the context runs; this wait makes sure the first operation
    // holds the slot before the second is tried.
    ASSERT_TRUE(runUntil(context, [&] { return coordinator.isRunning(); }));
    auto fast = []() -> asio::awaitable<std::string> { co_return "fast"; };
    auto second = platform::async::spawn(context.get_executor(), coordinator.run(fast));
    ASSERT_TRUE(runUntil(context, [&] { return second.isFinished(); }));
    expectEnrollmentError([&] { second.result(); }, Code::authorizationFailed);
    EXPECT_FALSE(first.isFinished());

    coordinator.cancel();
    ASSERT_TRUE(runUntil(context, [&] { return first.isFinished(); }));
    EXPECT_TRUE(firstCancelled);
    // The inner lambda turns the thrown error into an exception_ptr; a first operation that
    // returned a value would give an empty one.
    EXPECT_TRUE(platform::async::isCancellation([&] {
        try {
            first.result();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    }()));
    // Nothing runs any more, so a refusal here comes from the lasting cancelled flag; a busy slot
    // would give authorizationFailed instead of TaskCancelled.
    auto third = platform::async::spawn(context.get_executor(), coordinator.run(fast));
    ASSERT_TRUE(runUntil(context, [&] { return third.isFinished(); }));
    EXPECT_THROW(third.result(), platform::async::TaskCancelled);
}

}  // namespace
}  // namespace velthor::enrollment
