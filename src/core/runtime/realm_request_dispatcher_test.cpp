/*
 * Sends encoded realm requests through dispatchRealmRequest under a chosen client role and checks
 * the reply bytes as well as what the callees were handed. The fixture wires its callbacks to one
 * DispatchScript, which is both the input of a test (failures, outcomes, a held enrollment) and
 * its record (contexts, decisions, saved previews). A test sets the script, sends a request, then
 * compares the reply text or the word ending() gives for a failure. Tests that need a session call
 * enrollWithToken() first; the role and admission tests leave the device unenrolled, so a request
 * that passes the gate can still fail further on.
 */
#include "core/runtime/realm_request_dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "enrollment/enrollment_error.hpp"
#include "protocol/realm_request.hpp"
#include "core/vault/errors.hpp"
#include "core/runtime/realm_runtime_test_support.hpp"
#include "core/runtime/service_account_token.hpp"
#include "identity/approval_request.hpp"
#include "identity/errors.hpp"
#include "identity/frame.hpp"
#include "identity/realm_message_test_support.hpp"
#include "identity/relay_publication.hpp"
#include "platform/failure.hpp"
#include "platform/logger.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::runtime {
namespace {
namespace realm_request_dispatcher_test {

using namespace runtime_testing;
using identity::testing::EnrollmentRealm;
using protocol::MacCoreClientRole;
namespace op = protocol::realm_operation;
using Role = MacCoreClientRole;

// What the scripted effects answer and what they saw.
struct DispatchScript {
    // Set by the fixture's constructor to the loop's manual clock; a held enrollment sleeps on it,
    // so it ends when a test advances that clock.
    platform::async::ManualClock* clock = nullptr;
    // Null lets the decision succeed. Otherwise it is rethrown on each call until a test replaces
    // it, so rows of a table have to set it again, null included.
    std::exception_ptr decideFailure;
    int decides = 0;
    std::vector<schema::RealmDecision> decisions;
    // Takes precedence over outcome and items: while it is set, those two are never read.
    std::exception_ptr requestFailure;
    identity::RealmOutcome outcome = identity::RealmOutcome::approved;
    std::string items = "[]";
    std::vector<identity::RealmContext> contexts;
    // Read at the time of the dispatch, so a test can change it between two requests.
    std::optional<std::string> hostName;
    std::vector<EnrollDeviceRequest> enrollments;
    bool holdEnrollment = false;
    // Owns copies of the bytes, because saveNotification is handed views that need not outlive the
    // call.
    struct Saved {
        Bytes packet;
        Bytes requestID;
        std::int64_t expiresAt = 0;
    };
    std::vector<Saved> saved;
};

// Counts and records the decision before it throws, so decides covers failed attempts too. A count
// that stays put therefore proves the dispatcher never got as far as deciding.
asio::awaitable<void> scriptedDecide(DispatchScript* script, Bytes, Bytes, schema::RealmDecision decision,
                                     std::optional<std::int64_t>, std::vector<schema::RealmItemSelection>) {
    ++script->decides;
    script->decisions.push_back(decision);
    if (script->decideFailure) {
        std::rethrow_exception(script->decideFailure);
    }
    co_return;
}

// Keeps the context first and fails afterwards, so an empty contexts list means that no request
// was made at all, not that one failed.
asio::awaitable<identity::VerifiedRealmResponse> scriptedRequest(DispatchScript* script, identity::RealmOperation,
                                                                 identity::RealmContext context) {
    script->contexts.push_back(std::move(context));
    if (script->requestFailure) {
        std::rethrow_exception(script->requestFailure);
    }
    co_return itemsResponse(script->outcome, script->items);
}

// Records the request before the optional wait, so a test can look at it while the enrollment is
// still held. The fixed text it returns is what the dispatcher is expected to pass on as the
// reply.
asio::awaitable<std::string> scriptedEnroll(DispatchScript* script, EnrollDeviceRequest request) {
    script->enrollments.push_back(std::move(request));
    if (script->holdEnrollment) {
        co_await script->clock->sleepFor(heldFor);
    }
    co_return std::string("issued-enrollment");
}

// Fixture over RuntimeHarness, which brings the loop, the sessions, the token table and the
// defaults. The callbacks capture this and point into script, so no dispatch may still be running
// when the fixture goes away.
struct RealmRequestDispatcher : ::testing::Test, RuntimeHarness {
    EnrollmentRealm world;
    DispatchScript script;
    std::shared_ptr<RealmDispatchServices> services = std::make_shared<RealmDispatchServices>();

    RealmRequestDispatcher() {
        // The harness is a base class and so already constructed here; its loop and sessions can
        // be used in this body.
        script.clock = &loop.clock();
        services->saveNotification = [this](ByteView packet, ByteView id, std::int64_t expiresAt, std::int64_t) {
            script.saved.push_back({Bytes(packet.begin(), packet.end()), Bytes(id.begin(), id.end()), expiresAt});
        };
        services->enrollDevice = [this](EnrollDeviceRequest request) {
            return scriptedEnroll(&script, std::move(request));
        };
        services->hostName = [this] { return script.hostName; };
        // Replaces the session's decision step. The byte vectors are moved into the coroutine's
        // by-value parameters, so they live in its frame and not in the lambda's call.
        sessions->decideWith = [this](Bytes id, Bytes digest, schema::RealmDecision decision,
                                  std::optional<std::int64_t> reuse, std::vector<schema::RealmItemSelection> picks) {
            return scriptedDecide(&script, std::move(id), std::move(digest), decision, reuse, std::move(picks));
        };
        sessions->requestWith = [this](identity::RealmOperation operation, identity::RealmContext context) {
            return scriptedRequest(&script, std::move(operation), std::move(context));
        };
    }

    // Gives the runtime both things a decision needs: an enrolled identity and a service-account
    // token filed under the realm's root text. Clearing tokenByRealm afterwards leaves a device
    // that is enrolled but has no token.
    void enrollWithToken() {
        enroll(world);
        tokenByRealm.insert_or_assign(world.rootText, SecretBytes(std::string_view("ops_token")));
    }

    // Takes raw bytes, so a test can send text that no encoder would produce. The overload below
    // encodes a well-formed operation and ends up here.
    platform::async::Task<Bytes> send(Role role, Bytes request) {
        return start(dispatchRealmRequest(runtime, services, role, std::move(request)));
    }
    platform::async::Task<Bytes> send(Role role, protocol::MacRealmRequest::Operation operation) {
        return send(role, protocol::MacRealmRequest(std::move(operation)).encoded());
    }
    // For requests expected to answer at once: the task has to be finished as soon as send
    // returns. A failed dispatch throws out of result(), so tests that expect an error use
    // ending() instead.
    std::string reply(Role role, protocol::MacRealmRequest::Operation operation) {
        auto task = send(role, std::move(operation));
        EXPECT_TRUE(task.isFinished());
        const Bytes bytes = task.result();
        return std::string(bytes.begin(), bytes.end());
    }
};

// How a dispatch ended, as a word.
std::string ending(const platform::async::Task<Bytes>& task) {
    if (!task.isFinished()) {
        return "pending";
    }
    try {
        (void)task.result();
        return "ok";
    } catch (const protocol::MacCoreIPCError& error) {
        // Only the two codes the gate tests tell apart get a word of their own; another IPC code
        // shows up as "ipc-other" and fails the comparison.
        return error.code() == protocol::MacCoreIPCErrorCode::unauthorized     ? "unauthorized"
               : error.code() == protocol::MacCoreIPCErrorCode::invalidRequest ? "invalidRequest"
                                                                          : "ipc-other";
    } catch (const identity::RealmProtocolError& error) {
        return error.code() == identity::RealmProtocolErrorCode::invalidToken ? "invalidToken" : "invalidReply";
    } catch (const schema::JsonDecodingError&) {
        return "decoding";
    } catch (const enrollment::EnrollmentAuthorizationError& error) {
        return error.code() == enrollment::EnrollmentAuthorizationErrorCode::rootItemNotFound ? "rootItemNotFound"
                                                                                               : "enrollment";
    } catch (...) {
        // Whatever has no handler above is named by the harness. The words "cancelled" and
        // "unavailable" that tests expect come from there.
        return outcomeOf(task);
    }
}

// One payload of every operation, in the gate's terms.
std::vector<protocol::MacRealmRequest::Operation> everyOperation() {
    // The payloads have to get past the size checks, or an allowed role would be refused for the
    // wrong reason: the preview carries a 32-byte id, since 31 or 33 bytes end in "unauthorized"
    // just like a wrong role.
    return {op::PreviewNotification{Bytes(16, 1), Bytes(32, 2)},
            op::Snapshot{},
            op::PublicKey{},
            op::VaultSyncSnapshot{},
            op::SyncVaults{},
            op::Activate{},
            op::SnapshotPage{{schema::Uuid::random(), 0}},
            op::Configure{Bytes{'{', '}'}, std::nullopt},
            op::Receive{Bytes(8, 3), Bytes(32, 4)},
            op::ReceiveByID{Bytes(32, 5)},
            op::ReconcileNotifications{{}, {}, std::nullopt},
            op::Decide{Bytes(32, 6), Bytes(32, 7), true, std::nullopt, {}},
            op::ItemCandidates{},
            op::ReportPresentation{Bytes(32, 8), Bytes(32, 9)},
            op::RegisterPush{Bytes(32, 10), "production"},
            op::RefreshPush{},
            op::PushStatus{},
            op::Access{{{"db-password", schema::RealmPermission::read, "Staging"}}, {}},
            op::EnrollApprover{"device-key", {"approver"}}};
}

// The expected gate, written out separately from the dispatcher. An operation without a line of
// its own is expected from the ui alone, and Role::sshAgent appears in no set, so it must be
// refused everywhere.
std::set<Role> rolesAllowed(const protocol::MacRealmRequest::Operation& operation) {
    if (std::holds_alternative<op::Access>(operation)) return {Role::requester};
    if (std::holds_alternative<op::EnrollApprover>(operation)) return {Role::ui, Role::requester};
    if (std::holds_alternative<op::PreviewNotification>(operation)) return {Role::notificationService};
    return {Role::ui};
}

// Tries each operation under each of the four roles, 19 times 4 or 76 dispatches, and compares
// them with rolesAllowed.
TEST_F(RealmRequestDispatcher, RoleGateAdmitsEachOperationOnlyFromItsRoles) {
    const auto operations = everyOperation();
    // A new alternative in the variant makes the sizes differ and stops the test here, until
    // everyOperation() has a payload for it and rolesAllowed() has been considered.
    ASSERT_EQ(operations.size(), std::variant_size_v<protocol::MacRealmRequest::Operation>);
    for (const auto& operation : operations) {
        const auto allowed = rolesAllowed(operation);
        const std::string name(protocol::MacRealmRequest(operation).operationName());
        for (const Role role : {Role::ui, Role::sshAgent, Role::requester, Role::notificationService}) {
            auto task = send(role, operation);
            // Lets work that was queued behind the dispatch finish, so that "pending" below means
            // a request that is really stuck.
            loop.runUntilIdle();
            const std::string result = ending(task);
            if (allowed.contains(role)) {
                // Success is not required, because the device is not enrolled and many operations
                // fail later. What counts is that the failure is not the gate's and that the
                // dispatch ends.
                EXPECT_NE(result, "unauthorized") << name << " from role " << static_cast<int>(role);
                EXPECT_NE(result, "pending") << name << " from role " << static_cast<int>(role);
            } else {
                EXPECT_EQ(result, "unauthorized") << name << " from role " << static_cast<int>(role);
            }
        }
    }
}

// Pins the order of the checks by sending requests that break more than one rule. Decoding comes
// first, then the domain, then the role with the preview sizes, then the length of a receive id,
// and last the session. Swapping two checks changes which error a client sees.
TEST_F(RealmRequestDispatcher, AdmissionChecksInOrderWithTheirErrors) {
    // Overwrites the domain of an otherwise valid request, so the domain is the one thing that can
    // be refused for a permitted role.
    const auto withDomain = [](std::string domain) {
        protocol::MacRealmRequest request(op::Snapshot{});
        request.domain = std::move(domain);
        return request.encoded();
    };
    // Takes the packet and id lengths separately, so that each limit can be crossed while the
    // other value stays acceptable.
    const auto preview = [](std::size_t packet, std::size_t id) {
        return protocol::MacRealmRequest(op::PreviewNotification{Bytes(packet, 1), Bytes(id, 2)}).encoded();
    };
    const auto receive = [](std::size_t id) {
        return protocol::MacRealmRequest(op::Receive{Bytes(8, 3), Bytes(id, 4)}).encoded();
    };
    // The domain is right here, so the failure comes from the unknown operation name and shows up
    // as a decoding error, not as invalidRequest.
    const std::string bad = R"({"domain":"realm","operation":{"unknownCase":{}}})";
    struct Row {
        const char* name;
        Role role;
        Bytes request;
        const char* expected;
    };
    // Sizes are tried on both sides of a limit: a 4096-byte preview packet passes the gate and
    // 4097 bytes do not. A 31-byte receive id gives "invalidToken" to the ui but "unauthorized" to
    // the requester, which shows that the role is checked before the id. ReceiveByID with 5 bytes
    // gets as far as the session, so its length is not checked on the way.
    const std::vector<Row> rows{
        {"not JSON", Role::ui, Bytes{'{'}, "decoding"},
        {"unknown operation", Role::ui, Bytes(bad.begin(), bad.end()), "decoding"},
        {"domain ssh", Role::ui, withDomain("ssh"), "invalidRequest"},
        {"domain Realm", Role::ui, withDomain("Realm"), "invalidRequest"},
        {"domain checked before the role", Role::sshAgent, withDomain("ssh"), "invalidRequest"},
        // A preview that passes the gate goes on to be opened: without an
        // enrolled identity that is invalidToken.
        {"preview of 4096 bytes", Role::notificationService, preview(4096, 32), "invalidToken"},
        {"empty preview packet", Role::notificationService, preview(0, 32), "invalidToken"},
        {"preview of 4097 bytes", Role::notificationService, preview(4097, 32), "unauthorized"},
        {"preview id of 31 bytes", Role::notificationService, preview(16, 31), "unauthorized"},
        {"preview id of 33 bytes", Role::notificationService, preview(16, 33), "unauthorized"},
        {"preview from the ui", Role::ui, preview(16, 32), "unauthorized"},
        {"receive id of 0 bytes", Role::ui, receive(0), "invalidToken"},
        {"receive id of 31 bytes", Role::ui, receive(31), "invalidToken"},
        {"receive id of 33 bytes", Role::ui, receive(33), "invalidToken"},
        {"receive from the requester", Role::requester, receive(31), "unauthorized"},
        // Past the gate, the runtime refuses the session of an unenrolled device.
        {"receive id of 32 bytes", Role::ui, receive(32), "unavailable"},
        {"receiveByID of any length", Role::ui, protocol::MacRealmRequest(op::ReceiveByID{Bytes(5, 1)}).encoded(),
         "unavailable"},
    };
    for (const Row& row : rows) {
        auto task = send(row.role, row.request);
        // No extra turn of the loop is given: a dispatch that has not ended by now reads as
        // "pending" and fails the row.
        EXPECT_EQ(ending(task), row.expected) << row.name;
    }
}

// A failed decision is still a reply: the client gets an encoded MacRealmDecisionResult instead of
// an exception. Cancellation is the exception to this and is tested after the table.
TEST_F(RealmRequestDispatcher, DecideTurnsFailuresIntoResults) {
    enrollWithToken();
    using Failure = schema::RealmDecisionFailure;
    using Request = schema::RealmRequestError;
    using OnePassword = protocol::OnePasswordErrorCode;
    const auto failed = [](Failure reason) { return protocol::MacRealmDecisionResult{protocol::decision_result::Failed{reason}}; };
    const auto onePassword = [](OnePassword code) { return std::make_exception_ptr(protocol::OnePasswordError(code)); };
    struct Row {
        const char* name;
        std::exception_ptr failure;
        protocol::MacRealmDecisionResult expected;
    };
    // Four failures keep a reason of their own: expired, unsupportedWrite, itemNotFound and
    // itemAmbiguous. Token, authentication, lock and session trouble share onePasswordUnavailable,
    // a decision made earlier gives AlreadyDecided, and the rest fall to other. An invalidResponse
    // belongs to the rest, although it is a OnePasswordError too.
    const std::vector<Row> rows{
        {"success", nullptr, protocol::decision_result::Completed{}},
        {"decided", std::make_exception_ptr(Request::decided()), protocol::decision_result::AlreadyDecided{}},
        {"expired", std::make_exception_ptr(Request::expired()), failed(Failure::expired)},
        {"unsupported write", std::make_exception_ptr(Request::unsupportedWrite()), failed(Failure::unsupportedWrite)},
        {"in progress", std::make_exception_ptr(Request::decisionInProgress()), failed(Failure::other)},
        {"unavailable", std::make_exception_ptr(Request::unavailable()), failed(Failure::other)},
        {"publication rejected", std::make_exception_ptr(Request::publicationRejected(500)), failed(Failure::other)},
        {"item not found", onePassword(OnePassword::notFound), failed(Failure::itemNotFound)},
        {"item ambiguous", onePassword(OnePassword::ambiguousReference), failed(Failure::itemAmbiguous)},
        {"invalid response", onePassword(OnePassword::invalidResponse), failed(Failure::other)},
        {"1Password token", onePassword(OnePassword::invalidToken), failed(Failure::onePasswordUnavailable)},
        {"authentication", onePassword(OnePassword::authenticationFailed), failed(Failure::onePasswordUnavailable)},
        {"locked", onePassword(OnePassword::locked), failed(Failure::onePasswordUnavailable)},
        {"session rejected", onePassword(OnePassword::sessionRejected), failed(Failure::onePasswordUnavailable)},
        {"service-account token",
         std::make_exception_ptr(protocol::ServiceAccountTokenError(protocol::ServiceAccountTokenErrorCode::missingToken)),
         failed(Failure::onePasswordUnavailable)},
        {"anything else", std::make_exception_ptr(std::runtime_error("disk full")), failed(Failure::other)},
    };
    for (const Row& row : rows) {
        script.decideFailure = row.failure;
        // Compares encoded bytes, so the JSON form of the result is covered along with its
        // meaning.
        const Bytes expected = schema::encodeJsonData(row.expected);
        // A fresh sink for each row keeps the log lines of earlier rows out of the count.
        auto sink = std::make_shared<platform::CapturingLogSink>();
        const platform::ScopedLogSink scoped(sink);
        // The false is the approve flag and must reach the session as RealmDecision::deny, which
        // is checked after the loop.
        EXPECT_EQ(reply(Role::ui, op::Decide{Bytes(32, 1), Bytes(32, 2), false, 60, {}}),
                  std::string(expected.begin(), expected.end()))
            << row.name;
        // Every failed decision leaves one error line naming its type and code.
        const auto lines = sink->lines();
        // The level is tested first, so describeFailure is not called for the success row unless
        // an error line was logged there, which would already be unexpected.
        const auto failedLines = std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.level == platform::LogLevel::error &&
                   line.message == "decide failed: " + platform::describeFailure(row.failure);
        });
        EXPECT_EQ(failedLines, row.failure ? 1 : 0) << row.name;
    }
    // One decision per row, failed ones included: no row is retried and none is answered without
    // asking the session.
    EXPECT_EQ(script.decides, static_cast<int>(rows.size()));
    EXPECT_EQ(script.decisions.front(), schema::RealmDecision::deny);

    // A cancellation is thrown, not answered; a callee's own (the caller was
    // not cancelled) is logged as a failed decision.
    {
        auto sink = std::make_shared<platform::CapturingLogSink>();
        const platform::ScopedLogSink scoped(sink);
        script.decideFailure = std::make_exception_ptr(platform::async::TaskCancelled());
        EXPECT_EQ(ending(send(Role::ui, op::Decide{Bytes(32, 1), Bytes(32, 2), true, std::nullopt, {}})), "cancelled");
        const auto lines = sink->lines();
        // Matches the start of the message only; rfind with position 0 looks nowhere else. The
        // text after the prefix is left open here.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const auto& line) {
                                    return line.level == platform::LogLevel::error &&
                                           line.message.rfind("decide failed: ", 0) == 0;
                                }),
                  1);
    }
    // The cancelled call passed true, so the approve flag is seen to map to approve as well as
    // deny.
    EXPECT_EQ(script.decisions.back(), schema::RealmDecision::approve);

    // No stored service-account token: failed(other) without deciding.
    tokenByRealm.clear();
    // With the scripted failure removed, a failed result can come only from the missing token and
    // not from the session.
    script.decideFailure = nullptr;
    const Bytes other = schema::encodeJsonData(failed(Failure::other));
    EXPECT_EQ(reply(Role::ui, op::Decide{Bytes(32, 1), Bytes(32, 2), true, std::nullopt, {}}),
              std::string(other.begin(), other.end()));
    // The 16 rows plus the cancelled call make 17. The call without a token adds nothing, which
    // proves that it stopped before deciding.
    EXPECT_EQ(script.decides, static_cast<int>(rows.size()) + 1);
}

// The requester gets an outcome word for each ending tried here, failures included, so its reply
// can be read in one way.
TEST_F(RealmRequestDispatcher, AccessAnswersAnOutcomeForEveryEnding) {
    const op::Access access{{{"db-password", schema::RealmPermission::read, "Staging"}}, {}};
    // No session (not enrolled): unavailable, and nothing is asked.
    EXPECT_EQ(reply(Role::requester, access), R"({"outcome":"unavailable"})");
    EXPECT_TRUE(script.contexts.empty());

    enrollWithToken();
    using Request = schema::RealmRequestError;
    struct Row {
        const char* name;
        std::exception_ptr failure;
        identity::RealmOutcome outcome;
        std::string items;
        std::string expected;
    };
    const auto approved = identity::RealmOutcome::approved;
    // Where a failure is set, the approved outcome is just a filler that is never read. The items
    // text must come through untouched: the space and the key order in {"b":1, "a":2} would be
    // lost if it were parsed and written again. Status 413 means "invalid" while 500 means
    // "unavailable", and a cancellation is answered here, although Decide throws it.
    const std::vector<Row> rows{
        {"approved, empty list", nullptr, approved, "[]", R"({"outcome":"approved","items":[]})"},
        {"approved, items verbatim", nullptr, approved, R"([{"b":1, "a":2}])",
         R"({"outcome":"approved","items":[{"b":1, "a":2}]})"},
        {"denied", nullptr, identity::RealmOutcome::denied, "", R"({"outcome":"denied"})"},
        {"error", nullptr, identity::RealmOutcome::error, "", R"({"outcome":"failed"})"},
        {"413", std::make_exception_ptr(Request::publicationRejected(413)), approved, "", R"({"outcome":"invalid"})"},
        {"500", std::make_exception_ptr(Request::publicationRejected(500)), approved, "",
         R"({"outcome":"unavailable"})"},
        {"cancellation", std::make_exception_ptr(platform::async::TaskCancelled()), approved, "",
         R"({"outcome":"unavailable"})"},
        {"expired", std::make_exception_ptr(Request::expired()), approved, "", R"({"outcome":"expired"})"},
    };
    for (const Row& row : rows) {
        // All three fields are set for each row, since a failure left over from the row before
        // would hide the next outcome.
        script.requestFailure = row.failure;
        script.outcome = row.outcome;
        script.items = row.items;
        EXPECT_EQ(reply(Role::requester, access), row.expected) << row.name;
    }
}

// The device name in a request is the requester's own claim, so it must not reach the approver;
// the other context fields pass through.
TEST_F(RealmRequestDispatcher, AccessCarriesThisHostsNameInPlaceOfTheAgents) {
    enrollWithToken();
    op::Access access{{{"db-password", schema::RealmPermission::read, "Staging"}}, {}};
    access.context.deviceName = "agent's own name";
    access.context.model = "claude";

    // Longer than the 64 characters that are kept: 70 go in and the first 64 are expected below.
    script.hostName = std::string(70, 'h');
    (void)reply(Role::requester, access);
    // Without a host name the field must be empty. Falling back to the agent's name would let the
    // claim through after all.
    script.hostName = std::nullopt;
    (void)reply(Role::requester, access);

    // Stops the test before the indexing below if one of the two requests was not made.
    ASSERT_EQ(script.contexts.size(), 2U);
    EXPECT_EQ(script.contexts[0].deviceName, std::string(64, 'h'));
    EXPECT_EQ(script.contexts[0].model, "claude");
    EXPECT_EQ(script.contexts[1].deviceName, std::nullopt);
}

// Follows one enrollment from a missing root item, through one saved for another realm, to a
// matching one, and then cancels a second while the service still works.
TEST_F(RealmRequestDispatcher, EnrollApproverUsesTheRootItemAndTheSessionsRealm) {
    enrollWithToken();
    const op::EnrollApprover enrollApprover{"new-device-key", {"approver", "requester"}};
    // No root item stored for the realm.
    EXPECT_EQ(ending(send(Role::ui, enrollApprover)), "rootItemNotFound");
    // One of another realm does not serve.
    RealmRootItem{"Root", std::string("another realm"), "vault-9"}.save(defaults);
    EXPECT_EQ(ending(send(Role::requester, enrollApprover)), "rootItemNotFound");
    // Covers both refusals above: the enrollment service must not be called before a root item of
    // the session's realm is found.
    EXPECT_TRUE(script.enrollments.empty());

    RealmRootItem{"Velthor Root Key Pair", world.rootText, "vault-1"}.save(defaults);
    EXPECT_EQ(reply(Role::requester, enrollApprover), "issued-enrollment");
    ASSERT_EQ(script.enrollments.size(), 1U);
    const auto& sent = script.enrollments.front();
    // The device key and roles come from the request and the vault and title from the saved root
    // item, while the realm matches both the session and that item.
    EXPECT_EQ(sent.devicePublicKey, "new-device-key");
    EXPECT_EQ(sent.realm, world.rootText);
    EXPECT_EQ(sent.origin, identity::testing::enrollmentOrigin);
    EXPECT_EQ(sent.roles, (std::vector<std::string>{"approver", "requester"}));
    EXPECT_EQ(sent.vaultID, "vault-1");
    EXPECT_EQ(sent.itemTitle, "Velthor Root Key Pair");

    // A configuration reset while the service works: the issued text is dropped.
    script.holdEnrollment = true;
    auto held = send(Role::ui, enrollApprover);
    // Must still be waiting at this point, or the reset below would come after the enrollment and
    // prove nothing.
    ASSERT_EQ(ending(held), "pending");
    // Runs to its end while the service sleeps. The clock is advanced afterwards, so the service
    // does finish with a text, but under a configuration that has since been reset.
    loop.run(runtime->resetConfiguration());
    loop.advance(heldFor);
    EXPECT_EQ(ending(held), "cancelled");
}

// Builds a real publication from an enrolled requester device, so the dispatcher has to open and
// verify it; a made-up packet would stop at "invalidToken" as in the admission rows.
TEST_F(RealmRequestDispatcher, PreviewOpensTheAnnouncedRequestAndKeepsItsPacket) {
    enrollWithToken();
    const auto requester = world.device({identity::RealmRole::requester});
    const Bytes replyKey = identity::RealmReplyKey().publicKey();
    identity::RealmRequestInput input = identity::testing::accessRequestInput(world, replyKey, {}, now());
    // Set to the origin the realm was enrolled with, which the preview is expected to show.
    input.origin = std::string(identity::testing::enrollmentOrigin);
    input.operation = identity::RealmOperation::access({{"db-password", schema::RealmPermission::read, "Staging"}});
    const auto request =
        identity::VelthorIdentity::createRealmRequest(requester.credential, requester.signer, world.rootKey, input);
    const Bytes publication = identity::VelthorIdentity::createRealmPublication(
        request, requester.routing, requester.signer, world.rootKey, world.requestPublicKey());
    // The notification carries the packet taken from the message facts, not the whole publication.
    const Bytes packet =
        identity::realmBytesFact("packet", identity::testing::messageFactsOf(world, publication, now()));
    // A packet above the limit would be refused by the gate as "unauthorized" and the test would
    // fail for a reason unrelated to opening it.
    ASSERT_LE(packet.size(), protocol::maximumPreviewPacketBytes);

    const Bytes id = request.input.requestID;
    const std::string text = reply(Role::notificationService, op::PreviewNotification{packet, id});
    const auto preview = schema::decodeJsonText<protocol::MacRealmNotificationPreview>(text);
    EXPECT_EQ(preview.origin, identity::testing::enrollmentOrigin);
    EXPECT_EQ(preview.request, request.token);
    EXPECT_EQ(preview.rootPublicKey, world.rootText);
    ASSERT_EQ(script.saved.size(), 1U);
    EXPECT_EQ(script.saved[0].packet, packet);
    EXPECT_EQ(script.saved[0].requestID, id);
    // The expiry handed to saveNotification is that of the request itself, not one counted from
    // the time of the preview.
    EXPECT_EQ(script.saved[0].expiresAt, request.expiresAt());

    // Announced under another id: refused, nothing kept.
    Bytes otherID = id;
    // Flips one bit and keeps the length, so the id still passes the size check and the refusal
    // comes from comparing it with the opened request.
    otherID[0] ^= 1;
    EXPECT_EQ(ending(send(Role::notificationService, op::PreviewNotification{packet, otherID})), "invalidToken");
    // The count is still 1 from the first preview, so the refused packet was not saved.
    EXPECT_EQ(script.saved.size(), 1U);
}

}  // namespace realm_request_dispatcher_test
}  // namespace
}  // namespace velthor::core::runtime
