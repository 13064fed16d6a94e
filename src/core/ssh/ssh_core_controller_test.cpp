// The "ssh" domain controller against scripted realm closures, in virtual time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/ssh/ssh_core_controller.hpp"
#include "core/ssh/testing/ssh_test_support.hpp"
#include "platform/async/test_loop.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::ssh {
namespace {

using protocol::MacCoreClientRole;
using protocol::MacSSHAdapterSession;
using platform::async::Continuation;
using platform::async::Task;
using platform::async::TestLoop;
using testing::outcomeOf;
using testing::sshRequest;
using testing::text;
using Role = MacCoreClientRole;
namespace op = protocol::ssh_operation;

// The scripted resolveKey answers with this blob for every item, so each setup prepared here is
// bound to it, and signing with other bytes under a setup id is a key mismatch.
const Bytes boundKey{1, 2, 3};

// Drives one real controller on a virtual-time loop. The closures given to it capture the fixture
// and read its flags at call time, so a test changes the realm's behaviour midway by setting a
// member.
class Controller : public ::testing::Test {
protected:
    // Must run before any other helper, since they dereference `controller`, which is null until
    // then. The saved setting is passed in directly, so `saved` stays empty until a switch is
    // made.
    void start(bool enabled) {
        controller = MacSSHCoreController::make(
            loop.executor(),
            {.configuration = {.enabled = enabled},
             .socketPath = "/home/u/agent.sock",
             .realm = realm(),
             .now = [this] { return now(); },
             .save =
                 [this](const SSHCoreConfiguration& configuration) {
                     // Throws before recording, so `saved` holds only configurations whose save
                     // succeeded.
                     if (saveFails) throw SSHCoreError(SSHCoreErrorCode::unavailable);
                     saved.push_back(configuration);
                 },
             .monotonicClock = loop.clock(),
             .setupSocketDirectory = agentDirectory,
             .configPath = "/home/u/.config/Velthor/defaults"});
    }

    RealmSSHCoreAPI realm() {
        return RealmSSHCoreAPI{
            .isEnrolled = [this]() -> asio::awaitable<bool> { co_return enrolled; },
            .identities = [this](std::optional<RealmSSHSource> source) -> asio::awaitable<std::vector<SSHCoreIdentity>> {
                // A list for a bound setup passes that setup's source and sees its one identity; a
                // list without one sees `allIdentities`.
                if (source) {
                    co_return std::vector<SSHCoreIdentity>{source->identity};
                }
                co_return allIdentities;
            },
            .sign = [this](Bytes publicKey, Bytes, std::uint32_t, std::optional<RealmSSHBinding> binding)
                -> asio::awaitable<Bytes> {
                // Recorded before any parking, with "-" for a call without a binding. An empty
                // `signCalls` therefore proves the controller refused a request without asking the
                // realm.
                signCalls.push_back(binding ? binding->id : "-");
                if (parkSign) {
                    // Holds the signature open until the test calls `signWaiter.resume()`, which
                    // leaves room to change the controller's state in between. There is one slot,
                    // so only one signature can be parked at a time.
                    auto park = [this](Continuation<void> waiter) { signWaiter = waiter; };
                    co_await platform::async::withContinuation<void>(std::move(park));
                }
                // The key is appended so that a reply shows which key was signed with: `boundKey`
                // gives 3 + 3 = 6 bytes.
                Bytes reply = signature;
                reply.insert(reply.end(), publicKey.begin(), publicKey.end());
                co_return reply;
            },
            .resolveKey = [](std::string vault, std::string item) -> asio::awaitable<RealmSSHSource> {
                // The item name becomes the identity's comment, which lets a test tell from a list
                // reply which prepare a setup came from.
                co_return RealmSSHSource{.scope = {.vault = vault, .item = item, .field = "private_key"},
                                         .identity = {.blob = boundKey, .format = "ssh-ed25519", .comment = item},
                                         .generation = 0};
            },
            .invalidate = [this]() -> asio::awaitable<void> {
                ++invalidations;
                co_return;
            },
            .retireBinding = [this](std::string id) -> asio::awaitable<void> {
                // Order and repeats are kept, because the tests check both which bindings were
                // retired and how often.
                retired.push_back(id);
                co_return;
            },
        };
    }

    // Reads the same clock that wakes the loop's sleepers, so `loop.advance` moves deadlines and
    // timers together. `nowAhead` shifts only this reading and wakes nobody.
    double now() {
        return std::chrono::duration<double>(loop.clock().now().time_since_epoch()).count() - 1'700'000'000.0 +
               nowAhead;
    }

    // Returns the task instead of its result, so a test can also look at requests that fail, stay
    // parked or get cancelled.
    Task<Bytes> send(Role role, protocol::MacSSHCoreRequest::Operation operation,
                     std::optional<std::string> requestID = std::nullopt) {
        auto task = platform::async::spawn(loop.executor(), controller->handleSSHCoreRequest(
                                                                sshRequest(std::move(operation), std::move(requestID)), role));
        // Once the loop is idle the request has either finished or is parked on a continuation or
        // a timer, so "running" afterwards means it is truly waiting.
        loop.runUntilIdle();
        return task;
    }
    // The reply text of a request that must succeed at once.
    std::string call(Role role, protocol::MacSSHCoreRequest::Operation operation,
                     std::optional<std::string> requestID = std::nullopt) {
        const Task<Bytes> task = send(role, std::move(operation), std::move(requestID));
        EXPECT_EQ(outcomeOf(task), "ok");
        // The expectation above does not stop the test, so a request that failed or still waits
        // gives an empty text here instead of having its result taken.
        return task.isFinished() && outcomeOf(task) == "ok" ? text(task.result()) : "";
    }
    // Announces an adapter and answers the session that later agent calls must carry. Repeating it
    // with the same epoch and no retired ids leaves the core epoch alone, so tests also use it to
    // read the current one.
    MacSSHAdapterSession ready(schema::Uuid epoch, std::vector<std::string> retiredIDs = {}) {
        return schema::decodeJsonText<MacSSHAdapterSession>(
            call(Role::sshAgent, op::AdapterReady{.epoch = epoch, .retired = std::move(retiredIDs)}));
    }
    // While the SSH core is on, the returned task stays parked until a setupResult, the timeout, a
    // switch or a cancellation ends it.
    Task<Bytes> prepare(std::string item = "item") {
        return send(Role::requester, op::Prepare{.vault = "vault", .item = std::move(item), .context = {}});
    }
    // Answers the JSON text "true" or "false". A refused report is still a successful request,
    // which is why this can go through `call`.
    std::string setupResult(const MacSSHAdapterSession& session, const std::string& id,
                            std::optional<std::string> path) {
        return call(Role::sshAgent, op::SetupResult{.session = session, .requestID = id, .socketPath = std::move(path)});
    }
    std::vector<std::string> queued() { return loop.run(controller->queuedSetups()); }
    nlohmann::json status(Role role = Role::ui) { return nlohmann::json::parse(call(role, op::Status{})); }
    // Joins without normalising, so a name with ".." keeps the directory as its textual prefix
    // while pointing outside it.
    std::string socket(std::string name) { return (agentDirectory / name).string(); }

    // A bound setup through the whole handshake; answers its id.
    std::string bindSetup(const MacSSHAdapterSession& session, const std::string& path) {
        Task<Bytes> preparing = prepare();
        // The queue is oldest first, so the back is the setup just prepared, even when an earlier
        // one is still waiting.
        const std::string id = queued().back();
        EXPECT_EQ(setupResult(session, id, path), "true");
        EXPECT_EQ(text(preparing.result()), "\"" + path + "\"");
        return id;
    }

    // Declared before `controller` so that it is destroyed after it: the controller was given this
    // loop's executor and a reference to its clock.
    TestLoop loop;
    const std::filesystem::path agentDirectory = "/run/user/1000/velthor/keyporter";
    std::shared_ptr<MacSSHCoreController> controller;
    std::vector<SSHCoreConfiguration> saved;
    bool saveFails = false;
    bool enrolled = true;
    std::vector<SSHCoreIdentity> allIdentities;
    // Bytes that would not survive JSON encoding unchanged: 0xFF is not valid UTF-8 and a quote
    // would be escaped. A sign reply wrapped in JSON would therefore differ from them.
    Bytes signature{0x00, 0xFF, '"'};
    bool parkSign = false;
    Continuation<void> signWaiter;
    std::vector<std::string> signCalls;
    std::vector<std::string> retired;
    int invalidations = 0;
    // Seconds added to the `now` closure only, to pass a deadline before the timeout task wakes.
    double nowAhead = 0;
};

TEST_F(Controller, AdmissionSizesDomainAndRoles) {
    start(true);
    // Exactly 1 MiB (status padded with spaces) is read; one byte more is not.
    std::string body = text(sshRequest(op::Status{}));
    // The spaces go in before the closing brace, where JSON allows them, so the body grows to the
    // exact limit and still decodes.
    body.insert(body.size() - 1, std::string(1'048'576 - body.size(), ' '));
    ASSERT_EQ(body.size(), 1'048'576U);
    Task<Bytes> exact = platform::async::spawn(
        loop.executor(), controller->handleSSHCoreRequest(Bytes(body.begin(), body.end()), Role::ui));
    // Adds the extra byte as a space after the opening brace. The JSON stays valid, so size is the
    // only reason to refuse it. The first request holds its own copy of the bytes and is not
    // affected.
    body.insert(1, " ");
    Task<Bytes> over = platform::async::spawn(
        loop.executor(), controller->handleSSHCoreRequest(Bytes(body.begin(), body.end()), Role::ui));
    // Well-formed apart from the case of the domain, which must match exactly.
    const std::string upper = R"({"domain":"SSH","operation":{"status":{}}})";
    Task<Bytes> domain = platform::async::spawn(
        loop.executor(), controller->handleSSHCoreRequest(Bytes(upper.begin(), upper.end()), Role::ui));
    Task<Bytes> malformed = platform::async::spawn(loop.executor(),
                                                   controller->handleSSHCoreRequest(Bytes{'{'}, Role::ui));
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(exact), "ok");
    EXPECT_EQ(outcomeOf(over), "SSHCoreError.invalidRequest");
    EXPECT_EQ(outcomeOf(domain), "SSHCoreError.invalidRequest");
    EXPECT_EQ(outcomeOf(malformed), "JsonDecodingError");

    const schema::Uuid epoch = schema::Uuid::random();
    // No adapter has announced itself, so this session is made up. That is enough here, because
    // the loop below sends each operation only under roles that must be refused.
    const MacSSHAdapterSession session{.adapter = epoch, .core = epoch};
    const std::pair<protocol::MacSSHCoreRequest::Operation, Role> table[] = {
        {op::AdapterReady{.epoch = epoch, .retired = {}}, Role::sshAgent},
        {op::NextSetup{.session = session}, Role::sshAgent},
        {op::SetupResult{.session = session, .requestID = "X", .socketPath = std::nullopt}, Role::sshAgent},
        {op::Enabled{.enabled = true}, Role::ui},
        {op::Sign{.publicKey = boundKey, .payload = {1}, .flags = 0}, Role::sshAgent},
        {op::Prepare{.vault = "v", .item = "i", .context = {}}, Role::requester},
        {op::Status{}, Role::ui},
        {op::Vaults{}, Role::ui},
        {op::List{}, Role::sshAgent},
    };
    for (const auto& [operation, allowed] : table) {
        // Nine operations with three wrong roles each make 27 refusals. The notification service
        // is the allowed role of none of them.
        for (const Role role : {Role::ui, Role::sshAgent, Role::requester, Role::notificationService}) {
            if (role != allowed) {
                EXPECT_EQ(outcomeOf(send(role, operation)), "MacCoreIPCError.unauthorized")
                    << protocol::rawValue(role) << " " << schema::caseName(operation);
            }
        }
    }
    // The refused sign and prepare requests left no trace: the realm was not asked and no setup
    // was registered.
    EXPECT_TRUE(signCalls.empty());
    EXPECT_TRUE(queued().empty());
}

TEST_F(Controller, SetupHandshake) {
    start(true);
    const MacSSHAdapterSession session = ready(schema::Uuid::random());

    // nextSetup parks; a prepare resumes it with the new id, which stays queued.
    Task<Bytes> waiting = send(Role::sshAgent, op::NextSetup{.session = session});
    EXPECT_EQ(outcomeOf(waiting), "running");
    // Registering the setup resumes the parked nextSetup, while this prepare itself stays parked
    // until a socket is reported.
    Task<Bytes> first = prepare("first");
    ASSERT_EQ(outcomeOf(waiting), "ok");
    const std::string id = schema::decodeJsonText<std::string>(text(waiting.result()));
    // Canonical UUID text has 32 hex digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36U);
    EXPECT_EQ(id, schema::Uuid::fromText(id)->text());  // upper-case canonical text
    EXPECT_EQ(queued(), std::vector<std::string>{id});
    Task<Bytes> second = prepare("second");
    // nextSetup does not take the setup out of the queue, so an agent that asks again gets the
    // same id until that setup is reported, expires or is dropped. The second setup has to wait
    // behind it.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call(Role::sshAgent, op::NextSetup{.session = session}), "\"" + id + "\"");
    }

    // Reports: true twice with the same path, then false for another path or none.
    const std::string path = socket("setup-1.sock");
    EXPECT_EQ(setupResult(session, id, path), "true");
    EXPECT_EQ(text(first.result()), "\"" + path + "\"");
    // The setup has already left the prepared table, so this answer comes from the binding and its
    // stored path. A repeated report is harmless.
    EXPECT_EQ(setupResult(session, id, path), "true");
    EXPECT_EQ(setupResult(session, id, socket("other.sock")), "false");
    EXPECT_EQ(setupResult(session, id, std::nullopt), "false");
    EXPECT_EQ(setupResult(session, "never-prepared", path), "false");

    // The second setup is next; no socket path fails it.
    const std::string secondID = schema::decodeJsonText<std::string>(call(Role::sshAgent, op::NextSetup{.session = session}));
    EXPECT_NE(secondID, id);
    EXPECT_EQ(setupResult(session, secondID, std::nullopt), "false");
    EXPECT_EQ(outcomeOf(second), "SSHCoreError.unavailable");

    // A path outside the agent's directory is refused like a missing one.
    for (const std::string& bad : {std::string("/tmp/evil.sock"), socket("../core.sock"), std::string("relative.sock")}) {
        Task<Bytes> refused = prepare();
        EXPECT_EQ(setupResult(session, queued().back(), bad), "false") << bad;
        EXPECT_EQ(outcomeOf(refused), "SSHCoreError.unavailable") << bad;
    }
    EXPECT_TRUE(queued().empty());
    // The false reports for the first id did not disturb its binding, and none of the refused
    // setups became bound.
    EXPECT_EQ(loop.run(controller->boundSetups()), std::vector<std::string>{id});

    // The bound setup serves its key only.
    EXPECT_EQ(nlohmann::json::parse(call(Role::sshAgent, op::List{}, id))[0]["comment"], "first");
    // The key does not match the bound one, and `signCalls` below shows that the request is
    // rejected before it reaches the realm.
    EXPECT_EQ(outcomeOf(send(Role::sshAgent, op::Sign{.publicKey = {9, 9}, .payload = {1}, .flags = 0}, id)),
              "SSHCoreError.rejected");
    EXPECT_TRUE(signCalls.empty());
    EXPECT_EQ(call(Role::sshAgent, op::Sign{.publicKey = boundKey, .payload = {1}, .flags = 0}, id).size(), 6U);
    EXPECT_EQ(signCalls, std::vector<std::string>{id});
}

TEST_F(Controller, SetupsExpireAfterThirtySeconds) {
    start(true);
    const MacSSHAdapterSession session = ready(schema::Uuid::random());
    Task<Bytes> unanswered = prepare();
    loop.advance(std::chrono::milliseconds(29'999));
    EXPECT_EQ(outcomeOf(unanswered), "running");
    const std::string id = queued().front();
    // Completes 29.999 s + 0.001 s = 30 s, the exact lifetime, at which the timeout task removes
    // the setup and fails the prepare.
    loop.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(outcomeOf(unanswered), "SSHCoreError.unavailable");
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(setupResult(session, id, socket("late.sock")), "false");

    // A report at 30.0 s fails even before the timeout task has run.
    Task<Bytes> late = prepare();
    // The loop's clock stands still, so the timeout task sleeps on and only the comparison of
    // `now` with `expiresAt` can refuse the report. At exactly 30 s the setup already counts as
    // expired.
    nowAhead = 30.0;
    EXPECT_EQ(setupResult(session, queued().front(), socket("late.sock")), "false");
    EXPECT_EQ(outcomeOf(late), "SSHCoreError.unavailable");
}

TEST_F(Controller, CancellationsOfWaitingCalls) {
    start(true);
    const MacSSHAdapterSession session = ready(schema::Uuid::random());

    // A newer nextSetup cancels the older; a cancelled one leaves no waiter.
    Task<Bytes> older = send(Role::sshAgent, op::NextSetup{.session = session});
    Task<Bytes> newer = send(Role::sshAgent, op::NextSetup{.session = session});
    EXPECT_EQ(outcomeOf(older), "cancelled");
    EXPECT_EQ(outcomeOf(newer), "running");
    newer.cancel();
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(newer), "cancelled");

    // A cancelled prepare leaves the table; a later report answers false.
    Task<Bytes> preparing = prepare();
    // Taken before the cancellation, which removes the id from the queue.
    const std::string id = queued().front();
    preparing.cancel();
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(preparing), "cancelled");
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(setupResult(session, id, socket("s.sock")), "false");
    loop.advance(std::chrono::seconds(31));  // its timeout task is gone
    EXPECT_EQ(loop.clock().sleeperCount(), 0U);
}

TEST_F(Controller, SwitchingAndAdapterEpochs) {
    start(true);
    const schema::Uuid epoch = schema::Uuid::random();
    const MacSSHAdapterSession session = ready(epoch);
    EXPECT_EQ(ready(epoch), session);  // same adapter, nothing retired: same core epoch

    const std::string id = bindSetup(session, socket("bound.sock"));
    Task<Bytes> waitingPrepare = prepare();
    const std::string preparedID = queued().front();
    // Another setup is prepared at this point, yet the repeated report is matched by its own id
    // and not by the head of the queue.
    EXPECT_EQ(setupResult(session, id, socket("bound.sock")), "true");
    Task<Bytes> parkedNext = send(Role::sshAgent, op::NextSetup{.session = session});
    EXPECT_EQ(outcomeOf(parkedNext), "ok");  // the prepared id is there at once

    // Enabled with the current value: nothing saved, same epoch.
    EXPECT_EQ(nlohmann::json::parse(call(Role::ui, op::Enabled{.enabled = true}))["status"]["enabled"], true);
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(invalidations, 0);
    // The core epoch is renewed by a real change of the setting, not by each enabled call.
    EXPECT_EQ(ready(epoch).core, session.core);

    // Switching off: the prepare fails, the binding is forgotten without
    // retiring, everything realm-side is dropped, the old session is refused.
    EXPECT_EQ(nlohmann::json::parse(call(Role::ui, op::Enabled{.enabled = false}))["status"]["enabled"], false);
    EXPECT_EQ(saved, std::vector<SSHCoreConfiguration>{{.enabled = false}});
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(outcomeOf(waitingPrepare), "SSHCoreError.unavailable");
    EXPECT_TRUE(retired.empty());
    EXPECT_TRUE(loop.run(controller->boundSetups()).empty());
    EXPECT_EQ(outcomeOf(send(Role::sshAgent, op::NextSetup{.session = session})), "MacCoreIPCError.unauthorized");
    // With the outdated session nextSetup fails, whereas setupResult answers false.
    EXPECT_EQ(setupResult(session, preparedID, socket("x.sock")), "false");
    // While the core is off, a list succeeds with no identities, but sign and prepare fail.
    EXPECT_EQ(call(Role::sshAgent, op::List{}), "[]");
    EXPECT_EQ(outcomeOf(send(Role::sshAgent, op::Sign{.publicKey = boundKey, .payload = {}, .flags = 0})),
              "SSHCoreError.unavailable");
    EXPECT_EQ(outcomeOf(prepare()), "SSHCoreError.unavailable");

    // On again: a new core epoch that the adapter learns from adapterReady.
    call(Role::ui, op::Enabled{.enabled = true});
    // The adapter epoch is the same as before, so the difference checked below can only come from
    // the core's side.
    const MacSSHAdapterSession renewed = ready(epoch);
    EXPECT_NE(renewed.core, session.core);

    // Parked nextSetup fails with cancellation when switched.
    Task<Bytes> parked = send(Role::sshAgent, op::NextSetup{.session = renewed});
    call(Role::ui, op::Enabled{.enabled = false});
    EXPECT_EQ(outcomeOf(parked), "cancelled");
    call(Role::ui, op::Enabled{.enabled = true});

    // A new adapter retires every binding and cancels the parked waiter, but
    // prepared setups wait for it.
    const MacSSHAdapterSession current = ready(epoch);
    const std::string a = bindSetup(current, socket("a.sock"));
    const std::string b = bindSetup(current, socket("b.sock"));
    // The unknown id is skipped and not passed on to the realm, and `b` stays bound because the
    // adapter is the same and did not list it.
    EXPECT_EQ(ready(epoch, {a, "unknown"}).core, current.core);  // same adapter: only what it lists
    EXPECT_EQ(retired, std::vector<std::string>{a});
    Task<Bytes> pending = prepare();
    ASSERT_EQ(queued().size(), 1U);
    Task<Bytes> waiter = send(Role::sshAgent, op::NextSetup{.session = current});
    // The pending setup answers this call at once, so no waiter is parked when the new adapter
    // arrives; the parked case has its own test below.
    EXPECT_EQ(outcomeOf(waiter), "ok");
    const MacSSHAdapterSession next = ready(schema::Uuid::random());
    // Only `b` is added, since `a` was no longer bound when the new adapter came.
    EXPECT_EQ(retired, (std::vector<std::string>{a, b}));
    EXPECT_EQ(queued().size(), 1U);
    // A setup prepared under the previous adapter can be completed with the new session, so the
    // requester need not ask again.
    EXPECT_EQ(setupResult(next, queued().front(), socket("c.sock")), "true");
    EXPECT_EQ(outcomeOf(pending), "ok");
}

// A switch whose setting cannot be saved fails with the save's error and
// changes nothing: the SSH core stays as the saved setting says, its period,
// setups and bindings go on, and the next switch that saves works.
TEST_F(Controller, ASwitchThatCannotBeSavedFailsAndChangesNothing) {
    start(true);
    const schema::Uuid epoch = schema::Uuid::random();
    const MacSSHAdapterSession session = ready(epoch);
    const std::string id = bindSetup(session, socket("bound.sock"));
    Task<Bytes> waitingPrepare = prepare();

    saveFails = true;
    EXPECT_EQ(outcomeOf(send(Role::ui, op::Enabled{.enabled = false})), "SSHCoreError.unavailable");
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(status()["status"]["enabled"], true);
    EXPECT_EQ(invalidations, 0);
    // Still parked: the failed save came before anything was dropped.
    EXPECT_FALSE(waitingPrepare.isFinished());
    EXPECT_EQ(ready(epoch).core, session.core);
    EXPECT_EQ(loop.run(controller->boundSetups()).size(), 1U);
    EXPECT_EQ(outcomeOf(send(Role::sshAgent, op::Sign{.publicKey = boundKey, .payload = {}, .flags = 0}, id)), "ok");

    saveFails = false;
    EXPECT_EQ(nlohmann::json::parse(call(Role::ui, op::Enabled{.enabled = false}))["status"]["enabled"], false);
    EXPECT_EQ(saved, std::vector<SSHCoreConfiguration>{{.enabled = false}});
    // The prepare from before the failed switch ends only now, which shows that it had stayed in
    // the table all along.
    EXPECT_EQ(outcomeOf(waitingPrepare), "SSHCoreError.unavailable");
}

TEST_F(Controller, NewAdapterCancelsAParkedNextSetup) {
    start(true);
    const MacSSHAdapterSession session = ready(schema::Uuid::random());
    Task<Bytes> parked = send(Role::sshAgent, op::NextSetup{.session = session});
    // A fresh random epoch makes this a different adapter; the same epoch would leave the waiter
    // parked.
    ready(schema::Uuid::random());
    EXPECT_EQ(outcomeOf(parked), "cancelled");
}

TEST_F(Controller, StatusHeartbeat) {
    start(true);
    // The status is asked for in the UI role, which does not count as a sign of life from the
    // agent. If it did, the check at 29.9 s would extend the window and the one at 30 s would
    // fail.
    const auto running = [this] { return status()["status"]["running"].get<bool>(); };
    EXPECT_FALSE(running());  // no heartbeat yet
    // A plain list from the agent is enough for a heartbeat; adapterReady is not required.
    call(Role::sshAgent, op::List{});
    loop.advance(std::chrono::milliseconds(29'900));
    EXPECT_TRUE(running());
    // 29.9 s + 0.1 s = 30 s: the window excludes its end, so the agent no longer counts as
    // running.
    loop.advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(running());
    ready(schema::Uuid::random());
    EXPECT_TRUE(running());
    // The heartbeat is fresh, so running turns false only because the realm is not enrolled, while
    // enabled and configured keep their values.
    enrolled = false;
    EXPECT_EQ(status(), nlohmann::json::parse(R"({"status":{"login_state":"login_required","configured":true,
        "enabled":true,"running":false,"vault_id":"","lease_seconds":0,"socket_path":"/home/u/agent.sock",
        "config_path":"/home/u/.config/Velthor/defaults"}})"));
    enrolled = true;
    const auto vaults = nlohmann::json::parse(call(Role::ui, op::Vaults{}));
    EXPECT_EQ(vaults["vaults"], nlohmann::json::array());
    EXPECT_EQ(vaults["status"]["login_state"], "authenticated");
    EXPECT_FALSE(status().contains("vaults"));
    call(Role::ui, op::Enabled{.enabled = false});
    // No time has passed since the last heartbeat, so it is the switch that ends running.
    EXPECT_FALSE(running());
}

TEST_F(Controller, SignAndList) {
    start(true);
    allIdentities = {SSHCoreIdentity{.blob = {4}, .format = "ssh-rsa", .comment = ""}};
    // The blob travels as base64: the single byte 0x04 becomes "BA==".
    EXPECT_EQ(nlohmann::json::parse(call(Role::sshAgent, op::List{})),
              nlohmann::json::parse(R"([{"blob":"BA==","format":"ssh-rsa","comment":""}])"));
    // An unknown setup id must not fall back to the full list, although an identity is available;
    // signing under such an id is rejected for the same reason.
    EXPECT_EQ(call(Role::sshAgent, op::List{}, "unknown"), "[]");
    EXPECT_EQ(outcomeOf(send(Role::sshAgent, op::Sign{.publicKey = boundKey, .payload = {}, .flags = 0}, "unknown")),
              "SSHCoreError.rejected");

    // The reply is the signature bytes themselves.
    const Task<Bytes> signed_ = send(Role::sshAgent, op::Sign{.publicKey = {7}, .payload = {1}, .flags = 2});
    EXPECT_EQ(signed_.result(), (Bytes{0x00, 0xFF, '"', 7}));

    // A binding retired while the realm signs: retired at the realm, rejected.
    const MacSSHAdapterSession session = ready(schema::Uuid::random());
    const std::string id = bindSetup(session, socket("s.sock"));
    parkSign = true;
    Task<Bytes> bound = send(Role::sshAgent, op::Sign{.publicKey = boundKey, .payload = {}, .flags = 0}, id);
    // The same adapter lists the id while the signature is parked in the realm, so the binding is
    // gone by the time the result arrives.
    ready(session.adapter, {id});
    signWaiter.resume();
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(bound), "SSHCoreError.rejected");
    // Retired once by adapterReady and once more by the sign request when it finds its binding
    // missing afterwards.
    EXPECT_EQ(retired, (std::vector<std::string>{id, id}));

    // Switched off and on while the realm signs: unavailable.
    Task<Bytes> unbound = send(Role::sshAgent, op::Sign{.publicKey = {7}, .payload = {}, .flags = 0});
    call(Role::ui, op::Enabled{.enabled = false});
    // The core is on again when the signature arrives, so checking the setting alone would accept
    // it. The revision has risen with both switches and no longer equals the one noted before the
    // await.
    call(Role::ui, op::Enabled{.enabled = true});
    signWaiter.resume();
    loop.runUntilIdle();
    EXPECT_EQ(outcomeOf(unbound), "SSHCoreError.unavailable");
}

}  // namespace
}  // namespace velthor::core::ssh
