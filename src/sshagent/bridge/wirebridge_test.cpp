/*
 * Drives the C interface of the wire bridge from both ends: a test socket client sends agent
 * frames, and a recording adapter receives the resulting requests through callbacks. A frame sent
 * by a client becomes a numbered request in the adapter's callback; the answer goes back through
 * VelthorWireComplete under that number, and the client then reads a reply frame. Callbacks may
 * arrive on other threads than the test's, so the adapter guards its records with one mutex and
 * the tests wait on its condition variable. An answer meant to be given inside the callback has to
 * be set before the client sends anything.
 */
#include "sshagent/bridge/wirebridge.hpp"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64.hpp"
#include "sshagent/server/testing/agent_test_support.hpp"
#include "sshagent/bridge/velthor_ssh_wire.h"
#include "platform/testing/temp_directory.hpp"

namespace velthor::sshagent::bridge {
namespace {
namespace wirebridge_test {

using namespace std::chrono_literals;
namespace support = server::testing;

// The adapter side seen through the C callbacks: records every request and
// cancellation; answers inline with `inlineCompletion` when set.
struct RecordingAdapter {
    struct Request {
        std::uint64_t id;
        std::int32_t kind;
        // A copy of the callback's bytes, so that a test can still read it after the callback has
        // returned.
        std::string body;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Request> requests;
    std::vector<std::uint64_t> cancels;
    std::optional<std::string> inlineCompletion;
    // Starts at -1 because VelthorWireComplete is expected to return 0 or 1 in these tests; -1
    // therefore means that no inline completion was made.
    std::int32_t inlineResult = -1;

    static void onRequest(uintptr_t context, uint64_t id, int32_t kind, const uint8_t* bytes, int64_t length) {
        auto& self = *reinterpret_cast<RecordingAdapter*>(context);
        std::unique_lock lock(self.mutex);
        self.requests.push_back({id, kind, std::string(reinterpret_cast<const char*>(bytes), std::size_t(length))});
        self.changed.notify_all();
        if (self.inlineCompletion) {
            // The text is copied and the lock dropped before completing: the mutex is not
            // recursive, so a callback entered on this thread during the call would otherwise
            // deadlock.
            const std::string text = *self.inlineCompletion;
            lock.unlock();
            self.inlineResult = VelthorWireComplete(id, 0, reinterpret_cast<const uint8_t*>(text.data()),
                                                    static_cast<int64_t>(text.size()));
        }
    }
    static void onCancel(uintptr_t context, uint64_t id) {
        auto& self = *reinterpret_cast<RecordingAdapter*>(context);
        std::lock_guard lock(self.mutex);
        self.cancels.push_back(id);
        self.changed.notify_all();
    }
    // Waits up to 10 seconds until at least `count` requests have been recorded in total, then
    // returns a copy of the one at that position. The count starts at 1 and covers the adapter's
    // whole life: awaitRequest(2) returns requests[1], whichever connection sent it. Zero is not a
    // valid argument, since count - 1 would wrap around.
    std::optional<Request> awaitRequest(std::size_t count) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 10s, [&] { return requests.size() >= count; })) return std::nullopt;
        return requests[count - 1];
    }
    // The list is searched before the first wait, so a cancellation that came before this call
    // counts too.
    bool awaitCancel(std::uint64_t id) {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, 10s, [&] { return std::find(cancels.begin(), cancels.end(), id) != cancels.end(); });
    }
    // Does not wait. A count of 0 says something only after the client's reply has been read, when
    // the server has finished with the request.
    std::size_t requestCount() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
};

// A server started through the C interface in a private directory.
class BridgeServer {
public:
    BridgeServer() {
        ::chmod(directory_.path().c_str(), 0700);
        path = (directory_ / "agent.sock").string();
        // The adapter's address is the callback context, so this object has to stay in place until
        // the server is stopped.
        handle = VelthorWireStart(reinterpret_cast<const uint8_t*>(path.data()), static_cast<int64_t>(path.size()),
                                  reinterpret_cast<uintptr_t>(&adapter), &RecordingAdapter::onRequest,
                                  &RecordingAdapter::onCancel);
        // ASSERT macros return from the enclosing function and cannot be used in a constructor, so
        // a failed start is recorded and the test carries on.
        EXPECT_NE(handle, 0u);
    }
    // The server is stopped in the body, before any member is destroyed, because its callbacks
    // still point at `adapter`. A test may have stopped the handle already; a second stop does
    // nothing.
    ~BridgeServer() {
        for (const int fd : clients_) ::close(fd);
        VelthorWireStop(handle);
    }
    // The descriptor stays owned by `clients_` and is closed by the destructor, so callers must
    // not close it. The address starts zeroed, which supplies the terminating NUL after the copy
    // as long as the path is shorter than sun_path.
    int connect() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        clients_.push_back(fd);
        return fd;
    }
    // Sends one request on a new connection and returns its reply frame.
    std::optional<Bytes> ask(ByteView body) {
        const int fd = connect();
        support::sendAll(fd, support::frame(body));
        return support::readReply(fd);
    }

    RecordingAdapter adapter;
    std::string path;
    std::uint64_t handle = 0;

private:
    platform::testing::TempDirectory directory_;
    std::vector<int> clients_;
};

// A whole reply frame: the big-endian body length 1 in four bytes, then the failure code 5.
const Bytes kFailure{0, 0, 0, 1, 5};

// Format and comment go into the JSON unescaped, so callers must pass text without quotes,
// backslashes or control characters.
std::string entry(ByteView blob, std::string_view format, std::string_view comment) {
    return R"({"blob":")" + base::encodeBase64(blob) + R"(","format":")" + std::string(format) +
           R"(","comment":")" + std::string(comment) + R"("})";
}

// Repeats the same entry, separated by commas: a count of 3 gives [x,x,x] and a count of 0 gives
// []. The long lists built here therefore consist of duplicates.
std::string listOf(const std::string& one, std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + one;
    return text + "]";
}

// The identities count of a reply, or -1 for a failure reply.
long identitiesCount(const std::optional<Bytes>& reply) {
    // Bytes 0 to 3 are the frame length, byte 4 the type and bytes 5 to 8 the big-endian count,
    // hence the minimum of 9. Count bytes 0, 0, 3, 232 give 3 * 256 + 232 = 1000. A missing, short
    // or differently typed reply also yields -1.
    if (!reply || reply->size() < 9 || (*reply)[4] != server::message::identitiesAnswer) return -1;
    return (long{(*reply)[5]} << 24) | (long{(*reply)[6]} << 16) | (long{(*reply)[7]} << 8) | long{(*reply)[8]};
}

TEST(WireBridgeTest, HandlesCountUpAndFailedStartsConsumeNone) {
    Registry registry;
    ServerTable table(registry);
    platform::testing::TempDirectory temp;
    ::chmod(temp.path().c_str(), 0700);
    auto request = [](std::uint64_t, RequestKind, ByteView) {};
    auto cancel = [](std::uint64_t) {};
    const std::string path = (temp / "a.sock").string();
    EXPECT_EQ(table.Start(path, request, cancel), 1u);
    EXPECT_EQ(table.Start(path, request, cancel), 0u) << "the path of a running server";
    table.Stop(1);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(table.Start("relative.sock", request, cancel), 0u);
    // Two starts were refused since handle 1, yet the next one is 2. The path can be used again
    // because Stop removed its socket.
    EXPECT_EQ(table.Start(path, request, cancel), 2u);
    table.Stop(2);
    table.Stop(2);  // stopped already: nothing
    table.Stop(0);

    RecordingAdapter adapter;
    const std::string longPath = "/" + std::string(1024, 'a');
    // The explicit length carries the NUL and the x across the interface; read as a C string, the
    // path would end at "b".
    const std::string withNul = (temp / "b").string() + std::string(1, '\0') + "x";
    auto start = [&](const std::string& text, VelthorWireRequestCallback onRequest) {
        return VelthorWireStart(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size()),
                                reinterpret_cast<uintptr_t>(&adapter), onRequest, &RecordingAdapter::onCancel);
    };
    EXPECT_EQ(start(longPath, &RecordingAdapter::onRequest), 0u) << "1025 bytes";
    EXPECT_EQ(start(withNul, &RecordingAdapter::onRequest), 0u);
    EXPECT_EQ(start("tmp/agent.sock", &RecordingAdapter::onRequest), 0u);
    // The path is free again after the second Stop, so the missing callback is what gets this
    // start refused.
    EXPECT_EQ(start(path, nullptr), 0u);
}

TEST(WireBridgeTest, ListCompletionTable) {
    support::TestEd25519Key key;
    const std::string good = entry(key.blob(), "ssh-ed25519", "vault key");
    const std::string noComment = R"({"blob":")" + base::encodeBase64(key.blob()) + R"(","format":"ssh-ed25519"})";
    struct Row {
        const char* name;
        std::string completion;
        long count;  // -1: failure reply
    };
    // Each bad row breaks one thing. "member Blob" keeps the first two characters, puts B in place
    // of the third and so spells {"Blob"; "extra member id" replaces the closing brace with a
    // further member. The blob that is not a key does name the format "x", matching its entry, so
    // a format comparison alone would not catch it. The last row shows that one bad entry fails
    // the whole list.
    const Row rows[] = {
        {"empty array", "[]", 0},
        {"one entry", "[" + good + "]", 1},
        {"comment absent", "[" + noComment + "]", 1},
        {"null", "null", -1},
        {"empty completion", "", -1},
        {"1000 entries", listOf(good, 1000), 1000},
        {"1001 entries", listOf(good, 1001), -1},
        {"format mismatch", "[" + entry(key.blob(), "ssh-rsa", "") + "]", -1},
        {"comment of 4096 bytes", "[" + entry(key.blob(), "ssh-ed25519", std::string(4096, 'c')) + "]", 1},
        {"comment of 4097 bytes", "[" + entry(key.blob(), "ssh-ed25519", std::string(4097, 'c')) + "]", -1},
        {"member Blob", "[" + noComment.substr(0, 2) + "B" + noComment.substr(3) + "]", -1},
        {"extra member id", "[" + good.substr(0, good.size() - 1) + R"(,"id":"x"})" + "]", -1},
        {"blob that is not a key", "[" + entry(Bytes{0, 0, 0, 1, 'x'}, "x", "") + "]", -1},
        {"trailing data", "[] []", -1},
        {"one good, one bad", "[" + good + "," + entry(key.blob(), "ssh-rsa", "") + "]", -1},
    };
    for (const Row& row : rows) {
        BridgeServer server;
        server.adapter.inlineCompletion = row.completion;
        EXPECT_EQ(identitiesCount(server.ask(Bytes{server::message::requestIdentities})), row.count) << row.name;
        // The result is 0 for the refused lists as well: it reports that the waiting request took
        // the text, and the content is judged afterwards.
        EXPECT_EQ(server.adapter.inlineResult, 0) << row.name << ": completion inside the callback is delivered";
    }
}

TEST(WireBridgeTest, SignFlagTable) {
    support::TestEd25519Key ed25519;
    support::TestRsaKey rsa;
    const Bytes data{'d', 'a', 't', 'a'};
    struct Row {
        const char* name;
        Bytes keyBlob;
        std::uint32_t flags;
        std::optional<Bytes> completion;  // absent: no request may reach the adapter
        int replyType;
    };
    // For RSA keys, flag 2 selects rsa-sha2-256 and flag 4 rsa-sha2-512; 0 and 6 do not select
    // exactly one of them and are refused before the adapter is asked. The last three rows do
    // reach the adapter, but its answer fails the server's own check and the client gets a
    // failure.
    const Row rows[] = {
        {"ed25519, flags 0", ed25519.blob(), 0, ed25519.signature(data), server::message::signResponse},
        {"ed25519, flags 2", ed25519.blob(), 2, std::nullopt, server::message::failure},
        {"rsa, flags 0", rsa.blob(), 0, std::nullopt, server::message::failure},
        {"rsa, flags 6", rsa.blob(), 6, std::nullopt, server::message::failure},
        {"rsa, flags 2", rsa.blob(), 2, rsa.signature("rsa-sha2-256", data), server::message::signResponse},
        {"rsa, flags 4", rsa.blob(), 4, rsa.signature("rsa-sha2-512", data), server::message::signResponse},
        {"rsa, flags 4 with a SHA-256 signature", rsa.blob(), 4, rsa.signature("rsa-sha2-256", data),
         server::message::failure},
        {"signature over other data", ed25519.blob(), 0, ed25519.signature(Bytes{'x'}), server::message::failure},
        {"completion that is not a signature", ed25519.blob(), 0, Bytes{0, 0}, server::message::failure},
    };
    for (const Row& row : rows) {
        BridgeServer server;
        // Rows without a completion leave this unset; a request that got through would still be
        // recorded and counted below.
        if (row.completion) server.adapter.inlineCompletion = std::string(row.completion->begin(), row.completion->end());
        const auto reply = server.ask(support::signBody(row.keyBlob, data, row.flags));
        ASSERT_TRUE(reply) << row.name;
        EXPECT_EQ((*reply)[4], row.replyType) << row.name;
        EXPECT_EQ(server.adapter.requestCount(), row.completion ? 1u : 0u) << row.name;
        if (row.completion && server.adapter.requestCount() == 1) {
            const auto request = *server.adapter.awaitRequest(1);
            // Kind 2 is a signing request; a list request has kind 1 and an empty body.
            EXPECT_EQ(request.kind, 2);
            // The text is compared whole, so member order and the absence of spaces are part of
            // what the adapter can expect.
            EXPECT_EQ(request.body, R"({"public_key":")" + base::encodeBase64(row.keyBlob) + R"(","payload":")" +
                                        base::encodeBase64(data) + R"(","flags":)" + std::to_string(row.flags) +
                                        "}")
                << row.name;
        }
        if (row.replyType == server::message::signResponse) {
            EXPECT_EQ(*reply, support::frame(support::concat({Bytes{14}, support::sshString(*row.completion)})));
        }
    }
    // Data over 262144 bytes never reaches the adapter.
    BridgeServer server;
    // One byte too many gives 262145 data bytes. With the 51-byte key blob, the type byte, three
    // length fields and the flags, the body is 262209 bytes, still below the frame limit of
    // 270336. The client therefore gets a failure reply instead of a closed connection.
    EXPECT_EQ(server.ask(support::signBody(ed25519.blob(), Bytes(payloadLimit + 1, 1), 0)), kFailure);
    EXPECT_EQ(server.adapter.requestCount(), 0u);
}

TEST(WireBridgeTest, CompletionsAfterTheFirstAndOversizedOnesAreRefused) {
    support::TestEd25519Key key;
    BridgeServer server;
    const int first = server.connect();
    support::sendAll(first, support::frame(Bytes{11}));
    const auto request = server.adapter.awaitRequest(1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, 1);
    EXPECT_TRUE(request->body.empty());
    const std::string empty = "[]";
    EXPECT_EQ(VelthorWireComplete(request->id, 0, reinterpret_cast<const uint8_t*>(empty.data()), 2), 0);
    // The first completion used up the request, so the same number is now refused with 1.
    EXPECT_EQ(VelthorWireComplete(request->id, 0, reinterpret_cast<const uint8_t*>(empty.data()), 2), 1);
    EXPECT_EQ(identitiesCount(support::readReply(first)), 0);

    const int second = server.connect();
    support::sendAll(second, support::frame(Bytes{11}));
    const auto big = server.adapter.awaitRequest(2);
    ASSERT_TRUE(big);
    const Bytes oversized(completionLimit + 1, ' ');
    // The oversized text is refused, but it also ends the request: the client gets its failure
    // reply and a later valid completion comes too late.
    EXPECT_EQ(VelthorWireComplete(big->id, 0, oversized.data(), static_cast<int64_t>(oversized.size())), 1);
    EXPECT_EQ(support::readReply(second), kFailure) << "the waiting client fails at once";
    EXPECT_EQ(VelthorWireComplete(big->id, 0, reinterpret_cast<const uint8_t*>(empty.data()), 2), 1);
    EXPECT_EQ(VelthorWireComplete(999999, 0, nullptr, 0), 1) << "never issued";
}

TEST(WireBridgeTest, DisconnectAndStopCallTheCancelCallback) {
    support::TestEd25519Key key;
    // A correct signature for the request sent below, so a refused completion can only be due to
    // the request being gone.
    const Bytes signature = key.signature(Bytes{1});
    {
        BridgeServer server;
        const int client = server.connect();
        support::sendAll(client, support::frame(support::signBody(key.blob(), Bytes{1}, 0)));
        const auto request = server.adapter.awaitRequest(1);
        ASSERT_TRUE(request);
        ::shutdown(client, SHUT_RDWR);
        // Waiting for the cancellation first fixes the order; a completion sent straight after the
        // shutdown might still find the request open.
        EXPECT_TRUE(server.adapter.awaitCancel(request->id));
        EXPECT_EQ(VelthorWireComplete(request->id, 0, signature.data(), static_cast<int64_t>(signature.size())), 1);
    }
    BridgeServer server;
    const int client = server.connect();
    support::sendAll(client, support::frame(support::signBody(key.blob(), Bytes{1}, 0)));
    const auto request = server.adapter.awaitRequest(1);
    ASSERT_TRUE(request);
    VelthorWireStop(server.handle);
    EXPECT_FALSE(std::filesystem::exists(server.path)) << "the socket is gone when Stop returns";
    EXPECT_TRUE(server.adapter.awaitCancel(request->id));
    EXPECT_FALSE(support::readReply(client)) << "closed without a reply";
    EXPECT_EQ(VelthorWireComplete(request->id, 0, signature.data(), static_cast<int64_t>(signature.size())), 1);
}

}  // namespace wirebridge_test
}  // namespace
}  // namespace velthor::sshagent::bridge
