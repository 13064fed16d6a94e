// The adapter runtime under a TestLoop: a scripted stand-in for the core's
// `perform` and stand-ins for the wire bridge's C functions, so that every call
// to the core, every server start and stop and every completion is recorded
// with the manual clock's time.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "VelthorSSHAgent/ssh_adapter_runtime.hpp"
#include "base/base64.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/temp_directory.hpp"
#include "schema/json_codec.hpp"

namespace velthor::sshagent {
namespace {
namespace ssh_adapter_runtime_test {

using namespace std::chrono_literals;
using ipc::MacCoreIPCError;
using ipc::MacCoreIPCErrorCode;
using ipc::MacSSHCoreRequest;
using platform::async::Clock;
namespace operation = ipc::ssh_operation;

// What the wire bridge saw; the C stand-ins below reach it through `active`.
struct RecordingWire {
    struct Start {
        std::string path;
        std::uintptr_t context;
    };
    struct Completion {
        std::uint64_t id;
        std::int32_t status;
        Bytes bytes;
        // Kept apart from bytes, because an empty copy looks the same whether the runtime passed
        // null or a valid pointer with length 0.
        bool pointerGiven;
    };
    std::vector<Start> starts;
    std::vector<std::uint64_t> stops;
    std::vector<Completion> completions;
    // Incremented before use, so the first handle is 101 and this field holds the latest one given
    // out.
    std::uint64_t nextHandle = 100;
    bool refuseStart = false;

    // The bridge functions are plain function pointers with no room for an object, so they reach
    // the recorder through this static. It holds one recorder, so benches must not overlap in
    // time.
    static RecordingWire*& active() {
        static RecordingWire* wire = nullptr;
        return wire;
    }
    // A refused start returns 0 before anything is recorded, so starts lists accepted servers
    // only. The callbacks are ignored, since the tests call the runtime's entry points themselves.
    static std::uint64_t start(const std::uint8_t* path, std::int64_t length, std::uintptr_t context,
                               VelthorWireRequestCallback, VelthorWireCancelCallback) {
        RecordingWire& wire = *active();
        if (wire.refuseStart) return 0;
        wire.starts.push_back({std::string(reinterpret_cast<const char*>(path), static_cast<std::size_t>(length)),
                               context});
        return ++wire.nextHandle;
    }
    static void stop(std::uint64_t handle) { active()->stops.push_back(handle); }
    static std::int32_t complete(std::uint64_t id, std::int32_t status, const std::uint8_t* bytes,
                                 std::int64_t length) {
        // The bytes are copied at once because the runtime wipes its reply as soon as this call
        // returns.
        Bytes copy = length > 0 ? Bytes(bytes, bytes + length) : Bytes();
        active()->completions.push_back({id, status, std::move(copy), bytes != nullptr});
        return 0;
    }
};

// The core as the SSH core controller answers the agent, scripted per test.
struct ScriptedCore {
    enum class Mode {
        up,           // answers every call
        unreachable,  // every call fails at once with `unavailable`
        silent,       // every call runs into its deadline
    };
    struct Call {
        MacSSHCoreRequest request;
        Clock::Duration timeout;
        Clock::Duration at;  // since the start of the test
    };

    explicit ScriptedCore(platform::async::ManualClock& clock) : clock(clock), origin(clock.now()) {}

    platform::async::ManualClock& clock;
    // Taken when the core is built, so that the recorded times can be compared with plain
    // durations such as 6s.
    Clock::TimePoint origin;
    Mode mode = Mode::up;
    schema::Uuid epoch = schema::Uuid::random();
    std::deque<std::string> setups;       // nextSetup answers; empty: the poll runs into its deadline
    std::deque<std::string> setupAnswers;  // setupResult replies; "true" when empty
    std::string workReply = "[]";          // the reply to list and sign
    bool refuseWork = false;
    Clock::Duration workTime{};  // how long list and sign take; they finish even when cancelled
    std::vector<Call> calls;

    // Plays the core for one call. The mode and the queue of setups are read when the call begins,
    // so changing them while a call sleeps affects the next call, not the one in flight.
    asio::awaitable<Bytes> perform(Bytes bytes, Clock::Duration timeout) {
        // Recorded before any outcome is chosen, so calls that fail or never get an answer are
        // counted too. Decoding here also checks that the runtime's encoding can be read back.
        calls.push_back({MacSSHCoreRequest::decode(bytes), timeout, clock.now() - origin});
        const MacSSHCoreRequest request = calls.back().request;  // a copy: calls grows while this waits
        if (mode == Mode::unreachable) throw MacCoreIPCError(MacCoreIPCErrorCode::unavailable);
        const bool setupWaiting =
            std::holds_alternative<operation::NextSetup>(request.operation) && !setups.empty();
        if (mode == Mode::silent || (std::holds_alternative<operation::NextSetup>(request.operation) && !setupWaiting)) {
            // Sleeps for the caller's whole timeout before failing, which makes the manual clock
            // show when the runtime's deadlines fall.
            co_await clock.sleepFor(timeout);
            throw MacCoreIPCError(MacCoreIPCErrorCode::deadline);
        }
        std::string reply;
        // Echoes the adapter's epoch beside the core's own; changing epoch between calls is how a
        // test plays a restarted core.
        if (auto* ready = std::get_if<operation::AdapterReady>(&request.operation)) {
            reply = schema::encodeJsonText(ipc::MacSSHAdapterSession{.adapter = ready->epoch, .core = epoch});
        } else if (std::holds_alternative<operation::NextSetup>(request.operation)) {
            // The id is put between quotes without escaping, so scripted ids must not contain
            // quotes or backslashes.
            reply = "\"" + setups.front() + "\"";
            setups.pop_front();
        } else if (std::holds_alternative<operation::SetupResult>(request.operation)) {
            if (!setupAnswers.empty()) {
                reply = setupAnswers.front();
                setupAnswers.pop_front();
            } else {
                reply = "true";
            }
        } else {
            // With the default of zero the reply comes without any sleep, so runUntilIdle is
            // enough to finish a request.
            if (workTime > Clock::Duration{}) {
                try {
                    co_await clock.sleepFor(workTime);
                } catch (const platform::async::TaskCancelled&) {
                    // The core does not notice; its reply still comes.
                }
            }
            if (refuseWork) throw MacCoreIPCError(MacCoreIPCErrorCode::unauthorized);
            reply = workReply;
        }
        co_return Bytes(reply.begin(), reply.end());
    }

    std::vector<std::string> operations() const {
        std::vector<std::string> names;
        for (const Call& call : calls) names.emplace_back(call.request.operationName());
        return names;
    }
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const Call& call : calls) n += call.request.operationName() == name ? 1 : 0;
        return n;
    }
    // Searches from the newest call backwards. The reference points into calls, so it is good only
    // until another call is recorded; copy what must outlast a turn of the loop.
    const Call& last(std::string_view name) const {
        for (auto call = calls.rbegin(); call != calls.rend(); ++call)
            if (call->request.operationName() == name) return *call;
        throw std::logic_error("no such call");
    }
};

// One runtime with its loop, stand-ins and a 0700 base directory holding the
// main socket's path (the per-setup directories are made beside it).
struct RuntimeBench {
    // The order of these members matters: the core uses the loop's clock and the runtime uses
    // both, so they are built in this order and destroyed in reverse.
    platform::testing::TempDirectory temp;
    platform::async::TestLoop loop;
    ScriptedCore core{loop.clock()};
    RecordingWire wire;
    std::string mainSocket = (temp / "agent.sock").string();
    SSHAdapterRuntime runtime{loop.executor(),
                              {.perform = [this](Bytes request, Clock::Duration timeout) {
                                   return core.perform(std::move(request), timeout);
                               },
                               .clock = loop.clock(),
                               .wire = {.start = &RecordingWire::start,
                                        .stop = &RecordingWire::stop,
                                        .complete = &RecordingWire::complete}}};
    std::optional<platform::async::Task<void>> exchange;

    RuntimeBench() { RecordingWire::active() = &wire; }
    // Ends the exchange and drains the loop while the members still exist. The 1000 s step
    // outlasts the longest waits, the 905 s call timeout and the 100 s work time. The recorder is
    // unhooked last because draining may still produce completions and stops.
    ~RuntimeBench() {
        if (exchange) exchange->cancel();
        loop.runUntilIdle();
        loop.advance(1000s);
        RecordingWire::active() = nullptr;
    }

    // On return the exchange has gone as far as it can without time passing: normally the
    // handshake is done, the scripted setups are staged and reported, and a poll is waiting.
    void startExchange(std::string socket = {}) {
        if (socket.empty()) socket = mainSocket;
        auto body = [this, socket] { return runtime.run(socket); };
        exchange = platform::async::spawn(runtime.strand(), std::move(body));
        loop.runUntilIdle();
    }
    // Goes in through arrive, as the wire callback does. The default context 0 is the main socket,
    // and an empty body is passed as a null pointer.
    void request(std::uint64_t id, std::int32_t kind, std::string_view body, std::uintptr_t context = 0) {
        runtime.arrive(context, id, kind, body.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(body.data()),
                       static_cast<std::int64_t>(body.size()));
    }
    // Staging puts its directories beside the main socket, so with the default path each directory
    // found here belongs to a setup.
    std::size_t setupDirectories() const {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(temp.path())) n += entry.is_directory() ? 1 : 0;
        return n;
    }
};

// The flags go in without quotes, so "-1" and "2.5" become JSON numbers. Text in extra must start
// with a comma, as it lands right before the closing brace.
std::string signBody(std::string_view key, std::string_view payload, std::string_view flags,
                     std::string_view extra = {}) {
    return R"({"public_key":")" + std::string(key) + R"(","payload":")" + std::string(payload) + R"(","flags":)" +
           std::string(flags) + std::string(extra) + "}";
}

TEST(SSHAdapterRuntimeTest, RequestsAreForwardedOrRefusedWithoutAskingTheCore) {
    const std::string key = base::encodeBase64(Bytes{1, 2, 3});
    const std::string payload = base::encodeBase64(Bytes{4, 5});
    const std::string sign = signBody(key, payload, "2");
    // A sign request padded with white space to the limit and one byte past it.
    std::string atLimit = sign;
    // The spaces go in before the closing brace, where JSON allows them. The total is sign.size()
    // + (maximumRequestBody - sign.size()), which is exactly the limit; one more space then passes
    // it.
    atLimit.insert(atLimit.size() - 1, maximumRequestBody - sign.size(), ' ');
    const std::string overLimit = atLimit + " ";
    struct Row {
        const char* name;
        std::int32_t kind;
        std::string body;
        std::optional<MacSSHCoreRequest::Operation> forwarded;  // nullopt: status 1, the core is not asked
    };
    const operation::Sign expectedSign{.publicKey = {1, 2, 3}, .payload = {4, 5}, .flags = 2};
    // The rows come in pairs around the limits: a body at the limit and one byte over, and flags
    // of 4294967295 and 4294967296. The key "AQID" encodes bytes 1, 2, 3, so "AQID!" fails through
    // its last character alone.
    const std::vector<Row> rows = {
        {"list with no bytes", 1, "", operation::List{}},
        {"list with a body (ignored)", 1, "xyz", operation::List{}},
        {"sign", 2, sign, expectedSign},
        {"sign with an extra member", 2, signBody(key, payload, "2", R"(,"note":[1])"), expectedSign},
        {"sign of exactly 1 MiB", 2, atLimit, expectedSign},
        {"sign of 1 MiB + 1", 2, overLimit, std::nullopt},
        {"list of 1 MiB + 1", 1, std::string(maximumRequestBody + 1, ' '), std::nullopt},
        {"kind 0", 0, "", std::nullopt},
        {"kind 3", 3, sign, std::nullopt},
        {"flags beyond 32 bits", 2, signBody(key, payload, "4294967296"), std::nullopt},
        {"flags 2^32 - 1", 2, signBody(key, payload, "4294967295"),
         operation::Sign{.publicKey = {1, 2, 3}, .payload = {4, 5}, .flags = 4294967295U}},
        {"negative flags", 2, signBody(key, payload, "-1"), std::nullopt},
        {"fractional flags", 2, signBody(key, payload, "2.5"), std::nullopt},
        {"payload not base64", 2, signBody(key, "%%%", "2"), std::nullopt},
        {"key not base64", 2, signBody("AQID!", payload, "2"), std::nullopt},
        {"missing flags", 2, R"({"public_key":")" + key + R"(","payload":")" + payload + "\"}", std::nullopt},
        {"not JSON", 2, "{", std::nullopt},
        {"a JSON array", 2, "[]", std::nullopt},
    };
    // A fresh bench for each row keeps the recorded calls and completions of one row out of the
    // next.
    for (const Row& row : rows) {
        RuntimeBench bench;
        bench.core.workReply = "core reply";
        bench.request(7, row.kind, row.body);
        bench.loop.runUntilIdle();
        ASSERT_EQ(bench.wire.completions.size(), 1U) << row.name;
        const auto& completion = bench.wire.completions.front();
        EXPECT_EQ(completion.id, 7U) << row.name;
        if (!row.forwarded) {
            EXPECT_EQ(completion.status, 1) << row.name;
            // Status 1 alone could also come from a failed core call; the empty list shows that
            // the request was refused before reaching the core.
            EXPECT_TRUE(bench.core.calls.empty()) << row.name;
            continue;
        }
        ASSERT_EQ(bench.core.calls.size(), 1U) << row.name;
        const auto& call = bench.core.calls.front();
        EXPECT_EQ(call.request.operation, *row.forwarded) << row.name;
        EXPECT_EQ(call.request.requestID, std::nullopt) << row.name << ": the main socket names no setup";
        EXPECT_EQ(call.timeout, 905s) << row.name;
        EXPECT_EQ(completion.status, 0) << row.name;
        EXPECT_EQ(base::asText(completion.bytes), "core reply") << row.name;
        EXPECT_EQ(bench.runtime.pendingRequests(), 0U) << row.name;
    }
}

TEST(SSHAdapterRuntimeTest, BadPointersFailAtOnceAndCoreOutcomesReachTheCompletion) {
    {
        RuntimeBench bench;
        bench.runtime.arrive(0, 1, 1, nullptr, 5);
        // As an unsigned number, -1 is far above the size limit. The other call has a fair length
        // but a null pointer, so the two cover both halves of the check.
        bench.runtime.arrive(0, 2, 1, reinterpret_cast<const std::uint8_t*>("x"), -1);
        // Refused inside the callback, before anything reaches the actor.
        ASSERT_EQ(bench.wire.completions.size(), 2U);
        EXPECT_EQ(bench.wire.completions[0].status, 1);
        EXPECT_EQ(bench.wire.completions[1].status, 1);
        // Running the loop afterwards shows that neither refusal left a posted step behind.
        bench.loop.runUntilIdle();
        EXPECT_TRUE(bench.core.calls.empty());
    }
    {
        RuntimeBench bench;
        bench.core.workReply = "";
        bench.request(3, 1, "");
        bench.loop.runUntilIdle();
        ASSERT_EQ(bench.wire.completions.size(), 1U);
        EXPECT_EQ(bench.wire.completions[0].status, 0) << "an empty reply is a success";
        EXPECT_TRUE(bench.wire.completions[0].bytes.empty());
        EXPECT_TRUE(bench.wire.completions[0].pointerGiven) << "a valid pointer with length 0";
    }
    {
        RuntimeBench bench;
        // The core throws unauthorized here, which forward turns into status 1 like any other
        // failure.
        bench.core.refuseWork = true;
        bench.request(4, 1, "");
        bench.loop.runUntilIdle();
        ASSERT_EQ(bench.wire.completions.size(), 1U);
        EXPECT_EQ(bench.wire.completions[0].status, 1);
        EXPECT_EQ(bench.runtime.pendingRequests(), 0U);
    }
    {
        // The process's callbacks reach the shared instance.
        RuntimeBench bench;
        SSHAdapterRuntime::shared() = &bench.runtime;
        // Both callbacks post to the same strand, so the cancellation of 9 is handled before its
        // request and swallows it. Request 10 shows that the mark applies to one id only.
        SSHAdapterRuntime::handleWireCancel(0, 9);
        SSHAdapterRuntime::handleWireRequest(0, 9, 1, nullptr, 0);
        SSHAdapterRuntime::handleWireRequest(0, 10, 1, nullptr, 0);
        bench.loop.runUntilIdle();
        // Cleared before the bench goes away, so that the static never points to a destroyed
        // runtime.
        SSHAdapterRuntime::shared() = nullptr;
        ASSERT_EQ(bench.wire.completions.size(), 1U);
        EXPECT_EQ(bench.wire.completions[0].id, 10U);
    }
}

TEST(SSHAdapterRuntimeTest, CancellationsBeforeDuringAndAfterTheCoreCall) {
    {
        // A cancellation that overtakes its request: nothing is forwarded or
        // completed, and the id is forgotten when the request comes.
        RuntimeBench bench;
        bench.runtime.cancelArrived(5);
        bench.request(5, 1, "");
        bench.loop.runUntilIdle();
        EXPECT_TRUE(bench.core.calls.empty());
        EXPECT_TRUE(bench.wire.completions.empty());
        // Accepting the request erased the mark; were it to stay, it would take up one of the
        // limited places.
        EXPECT_EQ(bench.runtime.rememberedCancellations(), 0U);
        bench.request(6, 1, "");
        bench.loop.runUntilIdle();
        EXPECT_EQ(bench.wire.completions.size(), 1U) << "later requests are served";
    }
    {
        // A cancellation while the core works completes with status 1; the
        // reply that comes afterwards is discarded.
        RuntimeBench bench;
        // The work takes 3 s, so the request is still in flight when the cancellation arrives. The
        // scripted core answers regardless, which puts forward's check after the call to the test.
        bench.core.workTime = 3s;
        bench.request(8, 1, "");
        bench.loop.runUntilIdle();
        EXPECT_EQ(bench.runtime.pendingRequests(), 1U);
        bench.runtime.cancelArrived(8);
        bench.loop.runUntilIdle();
        // Time moves well past the 3 s of work, so a late second completion would show up in the
        // count below.
        bench.loop.advance(10s);
        ASSERT_EQ(bench.wire.completions.size(), 1U);
        EXPECT_EQ(bench.wire.completions[0].status, 1);
        EXPECT_EQ(bench.runtime.pendingRequests(), 0U);
        // The id was found in pending_, so the cancellation was used on the task and not
        // remembered.
        EXPECT_EQ(bench.runtime.rememberedCancellations(), 0U);
    }
    {
        // A cancellation after the completion is remembered (the request may
        // still come, as far as the adapter knows), at most 1024 of them.
        RuntimeBench bench;
        bench.request(9, 1, "");
        bench.loop.runUntilIdle();
        // Ids 9 to 1108 are cancelled, 1100 in all, and none is pending any more. The first 1024
        // are kept and the other 76 dropped.
        for (std::uint64_t id = 9; id < 9 + 1100; ++id) bench.runtime.cancelArrived(id);
        bench.loop.runUntilIdle();
        EXPECT_EQ(bench.runtime.rememberedCancellations(), 1024U);
        EXPECT_EQ(bench.wire.completions.size(), 1U);
    }
}

TEST(SSHAdapterRuntimeTest, WithNoSetupWaitingEachTenSecondPollIsFollowedByAHandshake) {
    RuntimeBench bench;
    bench.startExchange();
    // Polls start at 0, 10 and 20 s and each runs for its full 10 s, so at 25 s the third is still
    // waiting and there are three pairs of calls.
    bench.loop.advance(25s);
    const std::vector<std::string> expected = {"adapterReady", "nextSetup", "adapterReady", "nextSetup",
                                               "adapterReady", "nextSetup"};
    EXPECT_EQ(bench.core.operations(), expected);
    for (std::size_t i = 0; i < bench.core.calls.size(); ++i) {
        const auto& call = bench.core.calls[i];
        // Integer division groups the calls in pairs: calls 4 and 5 both give 2, hence 20 s. A
        // handshake and its poll share one time because no pause follows a deadline.
        EXPECT_EQ(call.at, (i / 2) * 10s) << i;
        EXPECT_EQ(call.timeout, i % 2 == 0 ? Clock::Duration(5s) : Clock::Duration(10s)) << i;
        EXPECT_EQ(call.request.requestID, std::nullopt);
    }
    const auto& ready = std::get<operation::AdapterReady>(bench.core.calls[0].request.operation);
    EXPECT_EQ(ready.epoch, bench.runtime.adapterEpoch());
    EXPECT_TRUE(ready.retired.empty());
    const auto& poll = std::get<operation::NextSetup>(bench.core.calls[1].request.operation);
    EXPECT_EQ(poll.session, (ipc::MacSSHAdapterSession{.adapter = bench.runtime.adapterEpoch(), .core = bench.core.epoch}));
}

TEST(SSHAdapterRuntimeTest, AStoppedCoreIsAskedEveryTwoSecondsOrAfterEachDeadlineAndTheSetupWaits) {
    RuntimeBench bench;
    bench.core.setups = {"setup-a"};
    // Valid JSON of the wrong type makes reportStaged throw before it clears the staged result,
    // which therefore has to survive all the failed handshakes that follow.
    bench.core.setupAnswers = {R"({"not":"a boolean"})"};
    bench.startExchange();
    // The staged setup's report got no Boolean: a pause, then the core is gone.
    ASSERT_EQ(bench.core.operations(),
              (std::vector<std::string>{"adapterReady", "nextSetup", "setupResult"}));
    // A copy, not a reference, because later calls make the recorded list grow and the value is
    // compared again at 23 s.
    const auto first = std::get<operation::SetupResult>(bench.core.last("setupResult").request.operation);
    ASSERT_TRUE(first.socketPath.has_value());
    bench.core.mode = ScriptedCore::Mode::unreachable;
    // The pause after the bad answer ends at 2 s; each failed handshake then adds another 2 s,
    // giving tries at 2, 4 and 6 s beside the first at 0 s.
    bench.loop.advance(7s);
    EXPECT_EQ(bench.core.count("adapterReady"), 4U) << "at 0, 2, 4 and 6 s";
    EXPECT_EQ(bench.core.last("adapterReady").at, 6s);

    bench.core.mode = ScriptedCore::Mode::silent;
    bench.loop.advance(1s);  // the pause ends at 8 s
    // The silent handshake sent at 8 s ends at its 5 s deadline, and so does the one at 13 s. With
    // the four earlier tries, those at 8, 13 and 18 s make seven.
    bench.loop.advance(10s);
    EXPECT_EQ(bench.core.count("adapterReady"), 7U) << "at 8, 13 and 18 s, no pause after a deadline";
    EXPECT_EQ(bench.core.last("adapterReady").at, 18s);

    bench.core.mode = ScriptedCore::Mode::up;
    // The handshake sent at 18 s began while the core was silent and still runs into its deadline
    // at 23 s. The next one succeeds at that same moment, and since the epoch is unchanged the
    // staged result is sent again.
    bench.loop.advance(5s);
    const auto& again = bench.core.last("setupResult");
    EXPECT_EQ(again.at, 23s);
    EXPECT_EQ(std::get<operation::SetupResult>(again.request.operation), first)
        << "the same result is reported after the next handshake";
    EXPECT_EQ(bench.runtime.setupSocketRequestIDs(), std::vector<std::string>{"setup-a"});
    // One more poll and handshake pass. The true answer cleared the staged result, so the count of
    // reports stays at two.
    bench.loop.advance(10s);
    EXPECT_EQ(bench.core.count("setupResult"), 2U) << "reported once it was answered";
}

TEST(SSHAdapterRuntimeTest, SetupSocketsAreStagedReportedAndKeptOrRetired) {
    RuntimeBench bench;
    bench.core.setups = {"setup-a", "setup-b"};
    // The answers are used in order: setup-a is kept and setup-b refused.
    bench.core.setupAnswers = {"true", "false"};
    bench.startExchange();
    ASSERT_EQ(bench.wire.starts.size(), 2U);
    ASSERT_EQ(bench.core.count("setupResult"), 2U);
    const std::vector<std::string> kept = {"setup-a"};
    EXPECT_EQ(bench.runtime.setupSocketRequestIDs(), kept);
    // Handles run 101, 102, and nextHandle equals the latest, so this names the server of setup-b.
    EXPECT_EQ(bench.wire.stops, std::vector<std::uint64_t>{bench.wire.nextHandle}) << "the refused one stopped";
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& start = bench.wire.starts[i];
        // Contexts count from 1, which leaves 0 for the main socket.
        EXPECT_EQ(start.context, i + 1);
        const std::filesystem::path path = start.path;
        EXPECT_EQ(path.filename(), "s");
        EXPECT_EQ(path.parent_path().parent_path(), bench.temp.path());
        EXPECT_EQ(path.parent_path().filename().string().size(), 22U);
        EXPECT_EQ(std::filesystem::exists(path.parent_path()), i == 0) << "the refused setup's directory is gone";
    }
    EXPECT_EQ(platform::testing::fileMode(std::filesystem::path(bench.wire.starts[0].path).parent_path()), 0700);
    // Index 2 is the first report, after the handshake and the poll that delivered setup-a.
    const auto& report = std::get<operation::SetupResult>(bench.core.calls[2].request.operation);
    EXPECT_EQ(report.requestID, "setup-a");
    EXPECT_EQ(report.socketPath, bench.wire.starts[0].path);

    // Requests on the kept socket carry its setup id; the refused one's context is gone.
    bench.request(20, 1, "", 1);
    bench.request(21, 1, "", 2);
    bench.loop.runUntilIdle();
    EXPECT_EQ(bench.core.last("list").request.requestID, "setup-a");
    EXPECT_EQ(bench.core.count("list"), 1U);
    ASSERT_EQ(bench.wire.completions.size(), 2U);
    // Request 21 completes first although it came second: accept refuses the unknown context on
    // the spot, while request 20 has to go through a task and the core.
    EXPECT_EQ(bench.wire.completions[0].id, 21U);
    EXPECT_EQ(bench.wire.completions[0].status, 1);
}

TEST(SSHAdapterRuntimeTest, StagingThatFailsIsReportedWithoutAPathAndLeavesNoDirectory) {
    {
        RuntimeBench bench;
        // The directory is made before the server is started, so this refusal exercises the
        // clean-up in stage.
        bench.wire.refuseStart = true;
        bench.core.setups = {"setup-a"};
        bench.startExchange();
        const auto& report = std::get<operation::SetupResult>(bench.core.last("setupResult").request.operation);
        EXPECT_EQ(report.requestID, "setup-a");
        EXPECT_EQ(report.socketPath, std::nullopt);
        EXPECT_EQ(bench.setupDirectories(), 0U);
        EXPECT_TRUE(bench.runtime.setupSocketRequestIDs().empty());
    }
    {
        // A main socket whose per-setup path (14 bytes longer) passes 103 bytes.
        RuntimeBench bench;
        // Adds "/d" until the main path has at least 93 bytes. Starting shorter, it ends at 93 or
        // 94, so the path per setup has 107 or 108 and is too long while the main one still fits.
        std::filesystem::path base = bench.temp.path();
        while ((base / "agent.sock").string().size() < 103 - 10) base /= "d";
        std::filesystem::create_directories(base);
        const std::string mainSocket = (base / "agent.sock").string();
        bench.core.setups = {"setup-a", "setup-b"};
        bench.startExchange(mainSocket);
        // A setup that can't be staged is answered like any other, so the exchange goes straight
        // on to the second one.
        EXPECT_EQ(bench.core.count("setupResult"), 2U);
        EXPECT_EQ(std::get<operation::SetupResult>(bench.core.last("setupResult").request.operation).socketPath,
                  std::nullopt);
        EXPECT_TRUE(bench.wire.starts.empty());
        // The path is validated before mkdir, so nothing was created that would need removing.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base), {}), 0);
        bench.request(30, 1, "");
        bench.loop.runUntilIdle();
        EXPECT_EQ(bench.wire.completions.size(), 1U) << "the main socket serves on";
    }
}

TEST(SSHAdapterRuntimeTest, TheSeventeenthSetupEvictsTheLowestIdleSocketOrIsRefusedWhenAllAreBusy) {
    RuntimeBench bench;
    // Sixteen setups fill the table to its limit without any eviction, taking contexts 1 to 16 in
    // order.
    for (int i = 1; i <= 16; ++i) bench.core.setups.push_back("setup-" + std::to_string(i));
    bench.core.workTime = 100s;  // list calls stay in flight
    bench.startExchange();
    ASSERT_EQ(bench.runtime.setupSocketRequestIDs().size(), 16U);
    ASSERT_EQ(bench.setupDirectories(), 16U);
    bench.request(40, 1, "", 1);  // context 1 busy, context 2 the lowest idle one
    bench.loop.runUntilIdle();
    const std::size_t handshakes = bench.core.count("adapterReady");

    // The waiting poll found the queue empty when it began, so it still runs out after its 10 s;
    // the poll after the next handshake picks up setup-17.
    bench.core.setups = {"setup-17"};
    bench.loop.advance(10s);  // the poll ends, a handshake, then the new setup
    ASSERT_EQ(bench.wire.starts.size(), 17U);
    EXPECT_EQ(bench.wire.stops.size(), 1U);
    EXPECT_EQ(bench.setupDirectories(), 16U);
    auto ids = bench.runtime.setupSocketRequestIDs();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "setup-2"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "setup-1"), 1);
    // The eviction goes out with the handshake after the report, then is forgotten.
    const auto& calls = bench.core.calls;
    // Starts at an index past the end, so if no report for setup-17 is found, the assertion below
    // fails before calls is indexed.
    std::size_t report = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].request.operationName() == "setupResult" &&
            std::get<operation::SetupResult>(calls[i].request.operation).requestID == "setup-17")
            report = i;
    ASSERT_LT(report + 1, calls.size());
    const auto* evicted = std::get_if<operation::AdapterReady>(&calls[report + 1].request.operation);
    ASSERT_NE(evicted, nullptr);
    EXPECT_EQ(evicted->retired, std::vector<std::string>{"setup-2"});
    EXPECT_TRUE(bench.runtime.retired().empty());
    // One handshake follows the expired poll, and the second is the extra one that run makes
    // because staging left an evicted id to announce.
    EXPECT_EQ(bench.core.count("adapterReady"), handshakes + 2);

    // Every socket busy: the next setup gets no path and no directory.
    std::uint64_t id = 50;
    // Context 2 was evicted and context 1 is still busy with request 40, so these fifteen,
    // including the new 17, leave no idle socket.
    for (const std::size_t context : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
        bench.request(id++, 1, "", context);
    }
    bench.loop.runUntilIdle();
    bench.core.setups = {"setup-18"};
    // Only 20 s have passed by the end of this step, so the 100 s list calls still hold their
    // sockets when setup-18 is staged.
    bench.loop.advance(10s);
    const auto& refused = std::get<operation::SetupResult>(bench.core.last("setupResult").request.operation);
    EXPECT_EQ(refused.requestID, "setup-18");
    EXPECT_EQ(refused.socketPath, std::nullopt);
    // The refusal comes before a directory is made or a server started, and it evicts nothing, so
    // all the counts stay as they were.
    EXPECT_EQ(bench.wire.starts.size(), 17U);
    EXPECT_EQ(bench.setupDirectories(), 16U);
    EXPECT_EQ(bench.runtime.setupSocketRequestIDs().size(), 16U);
}

TEST(SSHAdapterRuntimeTest, ANewCoreEpochRetiresEverySetupSocketAndTheMainSocketServesOn) {
    RuntimeBench bench;
    bench.core.setups = {"setup-a", "setup-b"};
    bench.startExchange();
    ASSERT_EQ(bench.setupDirectories(), 2U);
    // The poll runs out and a second handshake brings the same epoch, which must leave both
    // sockets alone.
    bench.loop.advance(10s);  // same epoch: nothing changes
    EXPECT_EQ(bench.setupDirectories(), 2U);
    EXPECT_TRUE(bench.wire.stops.empty());

    // Changed while a poll is waiting; the runtime learns of it from the handshake that follows
    // the poll's deadline.
    bench.core.epoch = schema::Uuid::random();
    bench.loop.advance(10s);
    EXPECT_EQ(bench.setupDirectories(), 0U);
    EXPECT_EQ(bench.wire.stops.size(), 2U);
    EXPECT_TRUE(bench.runtime.setupSocketRequestIDs().empty());
    // The new session has to be used for polling at once, not only for deciding what to retire.
    EXPECT_EQ(std::get<operation::NextSetup>(bench.core.last("nextSetup").request.operation).session.core,
              bench.core.epoch);
    bench.request(60, 1, "");
    // Context 1 belonged to setup-a. Context numbers are not reused, so a late request from the
    // old socket can't be taken for one of a newer setup.
    bench.request(61, 1, "", 1);
    bench.loop.runUntilIdle();
    ASSERT_EQ(bench.wire.completions.size(), 2U);
    EXPECT_EQ(bench.wire.completions[0].id, 61U) << "the retired socket's context is refused at once";
    EXPECT_EQ(bench.wire.completions[0].status, 1);
    EXPECT_EQ(bench.wire.completions[1].status, 0);
}

TEST(SSHAdapterRuntimeTest, TheMainSocketPathIgnoresATrailingSlashOfTheRuntimeDirectory) {
    EXPECT_EQ(keyporterSocketPath("/run/user/1000/velthor"), "/run/user/1000/velthor/keyporter/agent.sock");
    // The path operator adds a separator only where one is needed, so both spellings give the same
    // path.
    EXPECT_EQ(keyporterSocketPath("/run/user/1000/velthor/"), keyporterSocketPath("/run/user/1000/velthor"));
    const std::string name = setupDirectoryName();
    // The fixed length lets the length of a setup's socket path be worked out from the main one:
    // "/" + 22 characters + "/s" is 25 bytes, against 11 for "/agent.sock".
    EXPECT_EQ(name.size(), 22U);
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Each call draws a new random UUID, so setups under the same base directory get different
    // names.
    EXPECT_NE(name, setupDirectoryName());
}

}  // namespace ssh_adapter_runtime_test
}  // namespace
}  // namespace velthor::sshagent
