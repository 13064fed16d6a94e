#include "platform/logger.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace velthor::platform {
namespace {

using Line = CapturingLogSink::Line;

TEST(Logger, WritesLevelSubsystemCategoryAndTextThroughTheProcessSink) {
    auto capture = std::make_shared<CapturingLogSink>();
    {
        ScopedLogSink scope(capture);
        Logger realm(kLogCategoryRealm);
        realm.error("stage=retired-token-delete");
        Logger(kLogCategoryCore).info("VelthorCoreRequest failed role=ui code=2");
        Logger(kLogCategoryActivity).debug("%s %n");  // text, never a format
    }
    Logger(kLogCategoryCore).info("after the scope: not captured");
    EXPECT_EQ(capture->lines(),
              (std::vector<Line>{{LogLevel::error, "me.qlx.velthor", "realm", "stage=retired-token-delete"},
                                 {LogLevel::info, "me.qlx.velthor", "core", "VelthorCoreRequest failed role=ui code=2"},
                                 {LogLevel::debug, "me.qlx.velthor", "activity", "%s %n"}}));
}

TEST(Logger, ScopesNestAndAnInjectedSinkBypassesTheProcessSink) {
    auto outer = std::make_shared<CapturingLogSink>();
    auto inner = std::make_shared<CapturingLogSink>();
    auto own = std::make_shared<CapturingLogSink>();
    Logger shared(kLogCategoryCore);
    Logger injected(kLogCategoryRealm, kLogSubsystem, own);
    {
        ScopedLogSink outerScope(outer);
        {
            ScopedLogSink innerScope(inner);
            shared.info("one");
            injected.info("mine");
        }
        shared.info("two");  // the inner scope put the outer sink back
    }
    ASSERT_EQ(inner->lines().size(), 1U);
    EXPECT_EQ(inner->lines()[0].message, "one");
    ASSERT_EQ(outer->lines().size(), 1U);
    EXPECT_EQ(outer->lines()[0].message, "two");
    ASSERT_EQ(own->lines().size(), 1U);
    EXPECT_EQ(own->lines()[0].category, "realm");
    EXPECT_NE(dynamic_cast<SyslogSink*>(logSink().get()), nullptr);  // default restored
}

// A stand-in for the log daemon: a datagram socket bound in a temporary
// directory, read without blocking.
class LogDaemon {
public:
    LogDaemon() {
        char pattern[] = "/tmp/velthor-syslog-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            directory_ = pattern;
        }
        path_ = directory_ + "/log";
        bind();
    }
    ~LogDaemon() {
        unbind();
        ::rmdir(directory_.c_str());
    }
    LogDaemon(const LogDaemon&) = delete;
    LogDaemon& operator=(const LogDaemon&) = delete;

    const std::string& path() const { return path_; }

    // A restart: the socket file goes and a new socket takes its place.
    void restart() {
        unbind();
        bind();
    }

    std::optional<std::string> nextLine() const {
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(got));
    }

private:
    void bind() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path_;
    }
    void unbind() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    std::string directory_;
    std::string path_;
    int fd_ = -1;
};

TEST(SyslogSink, SendsOneBSDSyslogLinePerMessageWithTheTextNeverAsAFormat) {
    LogDaemon daemon;
    SyslogSink sink(daemon.path());
    const std::string tail = " velthor[" + std::to_string(::getpid()) + "]: ";
    struct Case {
        LogLevel level;
        std::string_view message;
        std::string priority;  // facility user (8) + severity
    };
    const std::vector<Case> cases = {
        {LogLevel::error, "stage=%s%n%p %x", "<11>"},
        {LogLevel::info, "100% done", "<14>"},
        {LogLevel::debug, "", "<15>"},
    };
    for (const Case& c : cases) {
        sink.write(c.level, kLogSubsystem, kLogCategoryRealm, c.message);
        const auto line = daemon.nextLine();
        ASSERT_TRUE(line) << c.message;
        EXPECT_EQ(line->substr(0, c.priority.size()), c.priority);
        const std::string expectedEnd = tail + "realm: " + std::string(c.message);
        ASSERT_GE(line->size(), expectedEnd.size());
        EXPECT_EQ(line->substr(line->size() - expectedEnd.size()), expectedEnd) << *line;
        // "<PRI>Mmm dd hh:mm:ss": the time stamp is the 15 characters after the priority.
        EXPECT_EQ(line->size(), c.priority.size() + 15 + expectedEnd.size()) << *line;
    }
    EXPECT_FALSE(daemon.nextLine()) << "one datagram per message";
}

TEST(SyslogSink, ReconnectsAfterTheDaemonRestartsAndNeverFailsWithoutOne) {
    LogDaemon daemon;
    SyslogSink sink(daemon.path());
    sink.write(LogLevel::info, kLogSubsystem, kLogCategoryCore, "before");
    ASSERT_TRUE(daemon.nextLine());
    daemon.restart();
    sink.write(LogLevel::info, kLogSubsystem, kLogCategoryCore, "after");
    const auto line = daemon.nextLine();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with(": core: after")) << *line;

    SyslogSink nowhere(daemon.path() + ".missing");
    nowhere.write(LogLevel::error, kLogSubsystem, kLogCategoryCore, "lost");  // no daemon: dropped quietly
    SyslogSink tooLong(std::string(200, 'x'));
    tooLong.write(LogLevel::error, kLogSubsystem, kLogCategoryCore, "lost");
    EXPECT_FALSE(daemon.nextLine());
}

}  // namespace
}  // namespace velthor::platform
