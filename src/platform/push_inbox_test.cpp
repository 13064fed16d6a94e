#include "platform/push_inbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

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
    socket.shutdown(asio::socket_base::shutdown_send);
    base::Bytes answer(8);
    boost::system::error_code end;
    const std::size_t read =
        co_await asio::async_read(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, end));
    answer.resize(read);
    co_return answer;
}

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

    testing::TempDirectory runtime;
    asio::io_context context;
    std::unique_ptr<PushInbox> inbox = PushInbox::open(context.get_executor(), runtime.path());
};

TEST(PushInboxTokenTest, NamesAnAbsoluteSocketPathAndNothingElse) {
    const std::filesystem::path path = "/run/user/1000/velthor/me.qlx.velthor.app.push.sock";
    const base::Bytes token = pushInboxToken(path);
    EXPECT_EQ(std::string(base::asText(token)), "velthor-push-inbox:" + path.native());
    EXPECT_EQ(pushInboxPath(token), path);

    const std::string longPath = "/" + std::string(107, 'a');
    struct Case {
        std::string token;
        const char* why;
    };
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
    testing::driveUntilFinished(context, [&]() -> asio::awaitable<void> {
        co_await deliverToPushInbox(inbox->token(), first);
        co_await deliverToPushInbox(inbox->token(), second);
    });
    EXPECT_EQ(nextPush(), first);
    EXPECT_EQ(nextPush(), second);
    EXPECT_EQ(inbox->refusedCount(), 0u);

    inbox->stop();
    EXPECT_EQ(nextPush(), std::nullopt);
}

TEST_F(PushInboxTest, MalformedFramesAreClosedWithoutAcknowledgementAndLoseNothingElse) {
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
    EXPECT_EQ(inbox->refusedCount(), cases.size());

    const std::string good = R"({"realm_request_id":"CCCC"})";
    const base::Bytes answer = testing::driveUntilFinished(context, [&]() {
        return sendRaw(inbox->socketPath(), encodePushFrame(good));
    });
    EXPECT_EQ(answer, base::Bytes{pushInboxAcknowledgement});
    EXPECT_EQ(nextPush(), good);
}

TEST_F(PushInboxTest, ASenderOfAnotherUserIsRefusedBeforeAnythingIsRead) {
    // An inbox whose owner is another uid sees this process as a foreign sender.
    inbox.reset();
    FileDescriptor listening = ipc::bindServiceSocket(runtime.path(), pushInboxServiceName);
    PushInbox foreign(context.get_executor(), std::move(listening), runtime / "me.qlx.velthor.app.push.sock",
                      ::geteuid() + 1);
    EXPECT_EQ(deliveryFailure(context, foreign.token(), R"({"realm_request_id":"DDDD"})"),
              PushInboxErrorCode::notAcknowledged);
    EXPECT_EQ(foreign.refusedCount(), 1u);
    foreign.stop();
    const auto drained = testing::driveUntilFinished(context, [&foreign]() { return foreign.next(); });
    EXPECT_EQ(drained, std::nullopt);
}

TEST_F(PushInboxTest, TheSenderRefusesWhatIsNoInboxOfOurs) {
    EXPECT_EQ(deliveryFailure(context, bytesOfText("velthor-push-inbox:relative/path/of/the/inbox.sock"), "{}"),
              PushInboxErrorCode::notInboxToken);
    EXPECT_EQ(deliveryFailure(context, pushInboxToken(runtime / "nobody-listens-here.sock"), "{}"),
              PushInboxErrorCode::unreachable);
    EXPECT_EQ(deliveryFailure(context, inbox->token(), "[]"), PushInboxErrorCode::invalidPayload);

    // A socket outside a private (0700) runtime directory is not trusted.
    testing::TempDirectory open;
    std::filesystem::permissions(open.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec);
    std::filesystem::create_directory(open / "inner");
    std::filesystem::permissions(open / "inner", std::filesystem::perms::owner_all);
    FileDescriptor listening = ipc::bindServiceSocket(open / "inner", pushInboxServiceName);
    std::filesystem::permissions(open / "inner", std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::others_exec);
    PushInbox exposed(context.get_executor(), std::move(listening),
                      open / "inner" / "me.qlx.velthor.app.push.sock");
    EXPECT_EQ(deliveryFailure(context, exposed.token(), "{}"), PushInboxErrorCode::inboxRefused);
    EXPECT_EQ(inbox->refusedCount(), 0u);
}

}  // namespace push_inbox_test
}  // namespace
}  // namespace velthor::platform
