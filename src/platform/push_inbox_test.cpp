/*
 * Exercises tokens, frames and delivery against real Unix sockets in a temporary directory, with
 * sender and inbox driven on one thread. One fixture runs the inbox on a plain io_context; the
 * other gives it a manual clock, so that the read window can pass without waiting for it.
 * Well-formed pushes go through deliverToPushInbox, while broken or silent senders are made from
 * raw sockets. The tests watch three things: what the sender gets back, what next() hands over and
 * how many senders the inbox counts as refused.
 */
#include "platform/push_inbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/async/test_loop.hpp"
#include "platform/ipc/accept_failure.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/push_service.hpp"
#include "platform/runtime_dir.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::platform {
namespace {
namespace push_inbox_test {

namespace asio = boost::asio;

base::Bytes bytesOfText(std::string_view text) {
    const auto view = base::asBytes(text);
    return base::Bytes(view.begin(), view.end());
}

// Writes raw bytes to the inbox as a sender would, then reads until the inbox
// closes: answers what came back (the acknowledgement, or nothing).
asio::awaitable<base::Bytes> sendRaw(std::filesystem::path path, base::Bytes bytes) {
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.native()), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    // Ends the sending direction, so a frame that is cut short reaches the inbox as end of stream
    // at once instead of holding it for the read window.
    socket.shutdown(asio::socket_base::shutdown_send);
    // Larger than the one-byte acknowledgement, so the read goes on until the inbox closes, and
    // any surplus bytes would show up in the answer.
    base::Bytes answer(8);
    boost::system::error_code end;
    // The close ends this read with an error; redirecting it keeps the coroutine from throwing and
    // leaves the count of bytes that did arrive.
    const std::size_t read =
        co_await asio::async_read(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, end));
    answer.resize(read);
    co_return answer;
}

// Runs a delivery that is expected to fail and answers its error code. If it succeeds, the test is
// marked failed and the returned code is only a filler.
PushInboxErrorCode deliveryFailure(asio::io_context& context, base::Bytes token, std::string payload) {
    try {
        testing::driveUntilFinished(context, [&]() -> asio::awaitable<void> {
            co_await deliverToPushInbox(token, payload);
        });
    } catch (const PushInboxError& error) {
        return error.code();
    }
    ADD_FAILURE() << "the delivery did not fail";
    return PushInboxErrorCode::unreachable;
}

class PushInboxTest : public ::testing::Test {
protected:
    std::optional<std::string> nextPush() {
        return testing::driveUntilFinished(context, [this]() { return inbox->next(); });
    }

    // Declaration order matters: the inbox is built from the directory and the context, and being
    // last it is destroyed first, while both still exist for its clean-up.
    testing::TempDirectory runtime;
    asio::io_context context;
    std::unique_ptr<PushInbox> inbox = PushInbox::open(context.get_executor(), runtime.path());
};

TEST(PushInboxTokenTest, NamesAnAbsoluteSocketPathAndNothingElse) {
    const std::filesystem::path path = "/run/user/1000/velthor/me.qlx.velthor.app.push.sock";
    const base::Bytes token = pushInboxToken(path);
    EXPECT_EQ(std::string(base::asText(token)), "velthor-push-inbox:" + path.native());
    EXPECT_EQ(pushInboxPath(token), path);

    // 108 bytes with the slash, one more than the 107 that fit a Linux socket address beside the
    // terminating NUL.
    const std::string longPath = "/" + std::string(107, 'a');
    struct Case {
        std::string token;
        const char* why;
    };
    // The long path makes a token of 19 + 108 = 127 bytes, within the token limit, so the path
    // limit is what refuses it. The short token has 26 bytes and the last one 260. The string with
    // a NUL is given an explicit length, since construction from a plain C string would stop at
    // the NUL.
    const std::vector<Case> refused = {
        {"velthor-push-inbox:relative/me.qlx.velthor.app.push.sock", "relative path"},
        {"other-push-inbox:/run/user/1000/velthor/me.qlx.velthor.app.push.sock", "wrong prefix"},
        {std::string("velthor-push-inbox:/run/user/1000/velthor\0/x.sock", 50), "NUL in the path"},
        {"velthor-push-inbox:/a.sock", "under 32 bytes"},
        {"velthor-push-inbox:" + longPath, "longer than a socket address holds"},
        {"velthor-push-inbox:/" + std::string(240, 'b'), "over 256 bytes"},
    };
    for (const auto& item : refused) {
        EXPECT_EQ(pushInboxPath(bytesOfText(item.token)), std::nullopt) << item.why;
    }
    // The writing side throws here because the token it builds does not read back.
    EXPECT_THROW((void)pushInboxToken("relative/me.qlx.velthor.app.push.sock"), PushInboxError);
    EXPECT_THROW((void)pushInboxToken(longPath), PushInboxError);
}

TEST(PushInboxTokenTest, TheLinuxPushServiceRegistersTheInboxToken) {
    asio::io_context context;
    const std::filesystem::path path = "/run/user/1000/velthor/me.qlx.velthor.app.push.sock";
    LinuxPushService service(path);
    const PushRegistration registration = testing::driveUntilFinished(
        context, [&service]() { return service.registerForRemoteNotifications(); });
    EXPECT_EQ(registration.deviceToken, pushInboxToken(path));
    EXPECT_EQ(registration.environment, "production");
}

TEST(PushInboxTokenTest, FrameLengthsOutsideOneToTheLimitAreRefused) {
    EXPECT_EQ(pushFrameLength(std::vector<std::uint8_t>{0, 0, 0, 2}), 2u);
    // 0, 1, 0, 0 is 65536, exactly the limit, and 0, 1, 0, 1 below is one over it. The 0xff case
    // shows that the top byte counts: without it the length would read as an acceptable 2.
    EXPECT_EQ(pushFrameLength(std::vector<std::uint8_t>{0, 1, 0, 0}), maximumPushPayloadBytes);
    EXPECT_EQ(pushFrameLength(std::vector<std::uint8_t>{0, 0, 0, 0}), std::nullopt);
    EXPECT_EQ(pushFrameLength(std::vector<std::uint8_t>{0, 1, 0, 1}), std::nullopt);
    EXPECT_EQ(pushFrameLength(std::vector<std::uint8_t>{0xff, 0, 0, 2}), std::nullopt);
    EXPECT_EQ(encodePushFrame(R"({"a":1})"), (base::Bytes{0, 0, 0, 7, '{', '"', 'a', '"', ':', '1', '}'}));
}

TEST_F(PushInboxTest, APushIsAcknowledgedAndHandedOverInOrder) {
    EXPECT_EQ(inbox->socketPath(), runtime / "me.qlx.velthor.app.push.sock");
    const std::string first = R"({"aps":{"alert":{"title":"Velthor approval requested"}},"realm_request_id":"AAAA"})";
    const std::string second = R"({"realm_request":"","realm_request_id":"BBBB"})";
    // Both deliveries finish before anything is taken, so the inbox has to queue the pushes and
    // keep their order.
    testing::driveUntilFinished(context, [&]() -> asio::awaitable<void> {
        co_await deliverToPushInbox(inbox->token(), first);
        co_await deliverToPushInbox(inbox->token(), second);
    });
    EXPECT_EQ(nextPush(), first);
    EXPECT_EQ(nextPush(), second);
    EXPECT_EQ(inbox->refusedCount(), 0u);

    inbox->stop();
    // Both pushes are already taken, so once the stopped accept loop finishes the stream, next()
    // has nothing left and answers none.
    EXPECT_EQ(nextPush(), std::nullopt);
}

TEST_F(PushInboxTest, MalformedFramesAreClosedWithoutAcknowledgementAndLoseNothingElse) {
    // Takes the declared length apart from the body, so that a case can announce a size its body
    // does not have.
    const auto frame = [](std::uint32_t length, std::string_view body) {
        base::Bytes bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    };
    struct Case {
        base::Bytes bytes;
        const char* why;
    };
    // The case that is cut short declares 7 bytes but carries 6, so it fails at end of stream. The
    // one with trailing data declares its true 9 bytes and arrives whole, so the JSON check has to
    // refuse it. The length over the limit is refused from the prefix alone.
    const std::vector<Case> cases = {
        {frame(0, ""), "empty payload"},
        {frame(maximumPushPayloadBytes + 1, "{}"), "length over the limit"},
        {frame(5, "[1,2]"), "an array, not an object"},
        {frame(7, "{\"a\":1"), "cut short"},
        {frame(9, "{\"a\":1} x"), "trailing data"},
        {frame(10, "{\"a\":\"\xff\"}}"), "not UTF-8"},
        {base::Bytes{0, 0}, "length prefix cut short"},
    };
    for (const auto& item : cases) {
        const base::Bytes answer = testing::driveUntilFinished(context, [&]() {
            return sendRaw(inbox->socketPath(), item.bytes);
        });
        EXPECT_TRUE(answer.empty()) << item.why;
    }
    // The inbox raises its count before it closes the socket, so a sender that has seen the close
    // is already included.
    EXPECT_EQ(inbox->refusedCount(), cases.size());

    const std::string good = R"({"realm_request_id":"CCCC"})";
    // The same inbox must still serve a good frame after all those refusals.
    const base::Bytes answer = testing::driveUntilFinished(context, [&]() {
        return sendRaw(inbox->socketPath(), encodePushFrame(good));
    });
    EXPECT_EQ(answer, base::Bytes{pushInboxAcknowledgement});
    EXPECT_EQ(nextPush(), good);
}

// A sender connected with a plain blocking socket; -1 when connecting failed.
int connectSender(const std::filesystem::path& path) {
    // The caller owns the returned descriptor. A Unix stream connect completes once it is queued
    // at the listener, so this blocking call does not need the inbox's loop to run meanwhile.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address supplies the terminating NUL, so the path must be shorter than sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the inbox has closed its end of the sender's connection.
bool closedByInbox(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // With a zero timeout this only looks: no event means the connection is still open and silent.
    if (::poll(&entry, 1, 0) <= 0) return false;
    char byte = 0;
    // Zero bytes means end of stream. An acknowledgement byte would give 1, and so would not pass
    // for a close.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// An inbox on a test loop, its read windows timed on the loop's manual clock.
class PushInboxLoopTest : public ::testing::Test {
protected:
    // Alternates between running what is ready and waiting up to 5 ms of real time, because socket
    // events come from the kernel and not from the manual clock.
    void settle() {
        for (int round = 0; round < 5; ++round) {
            loop.runUntilIdle();
            loop.context().run_for(std::chrono::milliseconds(5));
        }
    }

    // The inbox keeps a reference to the loop's clock, so the loop is declared before it and
    // outlives it. The owner is spelled out below only because the clock parameter comes after it.
    testing::TempDirectory runtime;
    async::TestLoop loop;
    PushInbox inbox{loop.executor(), ipc::bindServiceSocket(runtime.path(), pushInboxServiceName),
                    platform::socketPath(runtime.path(), pushInboxServiceName), ::geteuid(), &loop.clock()};
};

TEST_F(PushInboxLoopTest, ASenderSilentForTheReadWindowIsClosed) {
    // The three sizes leave the inbox waiting at different points: before any byte, halfway
    // through the 4-byte prefix, and one byte into the payload.
    for (const std::size_t sent : {std::size_t{0}, std::size_t{2}, pushFramePrefixBytes + 1}) {
        const int sender = connectSender(inbox.socketPath());
        ASSERT_GE(sender, 0);
        const base::Bytes frame = encodePushFrame(R"({"realm_request_id":"EEEE"})");
        ASSERT_EQ(::send(sender, frame.data(), sent, MSG_NOSIGNAL), static_cast<ssize_t>(sent));
        // The deadline is taken from the clock when the sender is served, so the inbox must accept
        // before the clock moves.
        settle();
        // Nine of the ten seconds pass here and the last one below, which checks both sides of the
        // deadline.
        loop.advance(pushInboxReadWindow - std::chrono::seconds(1));
        settle();
        EXPECT_FALSE(closedByInbox(sender)) << sent << " bytes: still within the window";
        loop.advance(std::chrono::seconds(1));
        settle();
        EXPECT_TRUE(closedByInbox(sender)) << sent << " bytes: closed at the end of the window";
        ::close(sender);
    }
    // One inbox serves all three rounds, so its count adds up.
    EXPECT_EQ(inbox.refusedCount(), 3u);
}

TEST_F(PushInboxLoopTest, ConnectionsBeyondTheCapAreClosedAndAPushStillArrivesWhenOneEnds) {
    std::vector<int> held;
    // Fills all 64 places with senders that write nothing. The clock is not advanced in this test,
    // so their read windows do not run out.
    for (std::size_t i = 0; i < maximumPushInboxConnections; ++i) {
        held.push_back(connectSender(inbox.socketPath()));
        ASSERT_GE(held.back(), 0);
    }
    settle();
    const int beyond = connectSender(inbox.socketPath());
    ASSERT_GE(beyond, 0);
    settle();
    EXPECT_TRUE(closedByInbox(beyond)) << "one more than the cap is closed at once";
    ::close(beyond);
    // Refusing the extra connection must not disturb the senders already being served.
    for (const int fd : held) EXPECT_FALSE(closedByInbox(fd));

    ::close(held.back());
    held.pop_back();
    settle();  // the inbox sees that sender end
    const std::string push = R"({"realm_request_id":"FFFF"})";
    // With 63 senders open, this push takes the last place; a refusal would make the delivery
    // throw.
    testing::driveUntilFinished(loop.context(), [&]() -> asio::awaitable<void> {
        co_await deliverToPushInbox(inbox.token(), push);
    });
    const auto taken = testing::driveUntilFinished(loop.context(), [this]() { return inbox.next(); });
    EXPECT_EQ(taken, push);
    for (const int fd : held) ::close(fd);
}

// Out of descriptors, accepting fails for a while; the inbox waits it out and
// serves the next sender once descriptors are free again.
TEST_F(PushInboxLoopTest, AcceptingWithoutDescriptorsIsRetriedAndTheInboxGoesOn) {
    // What runs while no descriptor is left is run once before, so that the
    // sanitizers' type checks have seen it (a first check needs descriptors).
    const std::string warm = R"({"realm_request_id":"WARM"})";
    testing::driveUntilFinished(loop.context(), [&]() -> asio::awaitable<void> {
        co_await deliverToPushInbox(inbox.token(), warm);
        // Mirrors the timer wait the inbox itself makes after a failed accept, so that path has
        // run once as well.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    });
    EXPECT_EQ(testing::driveUntilFinished(loop.context(), [this]() { return inbox.next(); }), warm);
    // The inbox pauses and retries only for errors this function accepts; any other error ends its
    // accept loop.
    EXPECT_TRUE(ipc::transientAcceptFailure(make_error_code(boost::system::errc::too_many_files_open)));
    settle();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor number, which shows where the next descriptors will
    // go.
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    // Room for the two senders below and nothing more.
    rlimit tight = saved;
    // The limit is one above the highest number allowed: with a probe of 10 it becomes 12, leaving
    // 10 and 11 for the two senders and none for the inbox's accept.
    tight.rlim_cur = static_cast<rlim_t>(probe) + 2;
    const int first = connectSender(inbox.socketPath());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The loop has not run since the first sender connected, so both are still waiting to be
    // accepted.
    const int second = connectSender(inbox.socketPath());
    settle();  // accept fails: no descriptor is left
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Checked after the limit is restored, so that a failed connect does not end the test with the
    // limit still lowered.
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ::close(first);
    ::close(second);

    const std::string push = R"({"realm_request_id":"GGGG"})";
    // The inbox may still be in its 100 ms pause; the connection then waits in the listener's
    // queue until accepting resumes.
    testing::driveUntilFinished(loop.context(), [&]() -> asio::awaitable<void> {
        co_await deliverToPushInbox(inbox.token(), push);
    });
    const auto taken = testing::driveUntilFinished(loop.context(), [this]() { return inbox.next(); });
    EXPECT_EQ(taken, push);
}

TEST_F(PushInboxTest, ASenderOfAnotherUserIsRefusedBeforeAnythingIsRead) {
    // An inbox whose owner is another uid sees this process as a foreign sender.
    inbox.reset();
    // The fixture's inbox is gone by now because its destructor removes the file at this same
    // path; run later, it would delete the new socket.
    FileDescriptor listening = ipc::bindServiceSocket(runtime.path(), pushInboxServiceName);
    PushInbox foreign(context.get_executor(), std::move(listening), runtime / "me.qlx.velthor.app.push.sock",
                      ::geteuid() + 1);
    // The socket is ours, so the sender's own check passes; the refusal comes from the inbox,
    // which closes without the acknowledgement.
    EXPECT_EQ(deliveryFailure(context, foreign.token(), R"({"realm_request_id":"DDDD"})"),
              PushInboxErrorCode::notAcknowledged);
    EXPECT_EQ(foreign.refusedCount(), 1u);
    foreign.stop();
    // The refused payload was never queued, so the drained stream holds nothing.
    const auto drained = testing::driveUntilFinished(context, [&foreign]() { return foreign.next(); });
    EXPECT_EQ(drained, std::nullopt);
}

TEST_F(PushInboxTest, TheSenderRefusesWhatIsNoInboxOfOurs) {
    // The token has the right prefix and an allowed length, so the relative path alone makes it
    // invalid.
    EXPECT_EQ(deliveryFailure(context, bytesOfText("velthor-push-inbox:relative/path/of/the/inbox.sock"), "{}"),
              PushInboxErrorCode::notInboxToken);
    EXPECT_EQ(deliveryFailure(context, pushInboxToken(runtime / "nobody-listens-here.sock"), "{}"),
              PushInboxErrorCode::unreachable);
    // The payload is refused while encoding, before any connection is made.
    EXPECT_EQ(deliveryFailure(context, inbox->token(), "[]"), PushInboxErrorCode::invalidPayload);

    // A socket outside a private (0700) runtime directory is not trusted.
    testing::TempDirectory open;
    std::filesystem::permissions(open.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec);
    std::filesystem::create_directory(open / "inner");
    std::filesystem::permissions(open / "inner", std::filesystem::perms::owner_all);
    // Bound while the directory is still 0700 and loosened to 0701 afterwards, so it is the
    // sender's check that meets the wrong mode.
    FileDescriptor listening = ipc::bindServiceSocket(open / "inner", pushInboxServiceName);
    std::filesystem::permissions(open / "inner", std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::others_exec);
    PushInbox exposed(context.get_executor(), std::move(listening),
                      open / "inner" / "me.qlx.velthor.app.push.sock");
    EXPECT_EQ(deliveryFailure(context, exposed.token(), "{}"), PushInboxErrorCode::inboxRefused);
    // None of these failures reached the fixture's inbox: they ended on the sending side or
    // concerned another socket.
    EXPECT_EQ(inbox->refusedCount(), 0u);
}

}  // namespace push_inbox_test
}  // namespace
}  // namespace velthor::platform
