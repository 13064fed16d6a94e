// The adapter's requests from the wire bridge under a TestLoop: what reaches
// the core and what the wire bridge gets back, cancellations included.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "sshagent/testing/ssh_adapter_runtime_harness.hpp"

namespace velthor::sshagent {
namespace {
namespace ssh_adapter_requests_test {

using namespace std::chrono_literals;
using protocol::MacSSHCoreRequest;
using testing::RuntimeBench;
using testing::ScriptedCore;
using platform::async::Clock;
namespace operation = protocol::ssh_operation;

// `flags` goes in without quotes, so a row can pass any JSON text such as -1 or 2.5. `extra` has
// to bring its own leading comma, as it lands just before the closing brace.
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
    // The blanks go in front of the closing brace and bring the text to exactly 1048576 bytes. The
    // variant one byte longer has its blank after the brace and is still valid JSON, so only its
    // length can get it refused.
    atLimit.insert(atLimit.size() - 1, maximumRequestBody - sign.size(), ' ');
    const std::string overLimit = atLimit + " ";
    struct Row {
        const char* name;
        std::int32_t kind;
        std::string body;
        std::optional<MacSSHCoreRequest::Operation> forwarded;  // nullopt: status 1, the core is not asked
    };
    const operation::Sign expectedSign{.publicKey = {1, 2, 3}, .payload = {4, 5}, .flags = 2};
    // Refusals come from two places: `arrive` turns down bodies over the limit, even for a list
    // whose body is otherwise ignored, and `forward` turns down unknown kinds and sign bodies that
    // do not decode. Both end in status 1. The bad key is "AQID", the encoding of 1, 2, 3, with a
    // stray character added.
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
    for (const Row& row : rows) {
        // A new bench for every row, so the counts of calls and completions start from zero.
        RuntimeBench bench;
        bench.core.workReply = "core reply";
        bench.request(7, row.kind, row.body);
        bench.loop.runUntilIdle();
        ASSERT_EQ(bench.wire.completions.size(), 1U) << row.name;
        const auto& completion = bench.wire.completions.front();
        EXPECT_EQ(completion.id, 7U) << row.name;
        if (!row.forwarded) {
            EXPECT_EQ(completion.status, 1) << row.name;
            // A refused row must leave no trace at the core, not even a call that fails.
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
        // A length without a pointer.
        bench.runtime.arrive(0, 1, 1, nullptr, 5);
        // A negative length becomes a huge unsigned number in the size check (-1 turns into 2^64 -
        // 1), so it fails like a body that is too long.
        bench.runtime.arrive(0, 2, 1, reinterpret_cast<const std::uint8_t*>("x"), -1);
        // Refused inside the callback, before anything reaches the actor.
        ASSERT_EQ(bench.wire.completions.size(), 2U);
        EXPECT_EQ(bench.wire.completions[0].status, 1);
        EXPECT_EQ(bench.wire.completions[1].status, 1);
        bench.loop.runUntilIdle();
        EXPECT_TRUE(bench.core.calls.empty());
    }
    {
        RuntimeBench bench;
        // `forward` passes the address of a static byte when the reply is empty, which is how the
        // bridge gets a pointer together with length 0.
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
        // The exception thrown by the call is caught in `forward`, so a refusal reaches the client
        // as status 1 and the request still leaves the pending map.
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
        // The cancellation of 9 is posted before its request and both run in that order on the
        // actor, so request 9 is swallowed without a completion and only 10 is answered.
        SSHAdapterRuntime::handleWireCancel(0, 9);
        SSHAdapterRuntime::handleWireRequest(0, 9, 1, nullptr, 0);
        SSHAdapterRuntime::handleWireRequest(0, 10, 1, nullptr, 0);
        bench.loop.runUntilIdle();
        // The bench lives on this block's stack, so the shared pointer must not outlast it.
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
        // `cancel` finds nothing pending and remembers the id; `accept` then erases it and returns
        // before it starts a task.
        bench.runtime.cancelArrived(5);
        bench.request(5, 1, "");
        bench.loop.runUntilIdle();
        EXPECT_TRUE(bench.core.calls.empty());
        EXPECT_TRUE(bench.wire.completions.empty());
        EXPECT_EQ(bench.runtime.rememberedCancellations(), 0U);
        bench.request(6, 1, "");
        bench.loop.runUntilIdle();
        EXPECT_EQ(bench.wire.completions.size(), 1U) << "later requests are served";
    }
    {
        // A cancellation while the core works completes with status 1; the
        // reply that comes afterwards is discarded.
        RuntimeBench bench;
        bench.core.workTime = 3s;
        bench.request(8, 1, "");
        // Running until idle does not move the clock, so the core's 3 s have not passed and the
        // request is still pending.
        bench.loop.runUntilIdle();
        EXPECT_EQ(bench.runtime.pendingRequests(), 1U);
        bench.runtime.cancelArrived(8);
        bench.loop.runUntilIdle();
        // Goes well past the 3 s of work, so a late reply would show up as a second completion or
        // as status 0.
        bench.loop.advance(10s);
        ASSERT_EQ(bench.wire.completions.size(), 1U);
        EXPECT_EQ(bench.wire.completions[0].status, 1);
        EXPECT_EQ(bench.runtime.pendingRequests(), 0U);
        // The id was found among the pending requests, so it is cancelled there and never enters
        // the remembered set.
        EXPECT_EQ(bench.runtime.rememberedCancellations(), 0U);
    }
    {
        // A cancellation after the completion is remembered (the request may
        // still come, as far as the adapter knows), at most 1024 of them.
        RuntimeBench bench;
        bench.request(9, 1, "");
        bench.loop.runUntilIdle();
        // Ids 9 to 1108 are cancelled. Request 9 has already left the pending map, so it is
        // remembered like the others; the first 1024, up to id 1032, fill the set and the last 76
        // are dropped.
        for (std::uint64_t id = 9; id < 9 + 1100; ++id) bench.runtime.cancelArrived(id);
        bench.loop.runUntilIdle();
        EXPECT_EQ(bench.runtime.rememberedCancellations(), 1024U);
        // Remembering a cancellation completes nothing, so request 9 keeps its single completion.
        EXPECT_EQ(bench.wire.completions.size(), 1U);
    }
}

}  // namespace ssh_adapter_requests_test
}  // namespace
}  // namespace velthor::sshagent
