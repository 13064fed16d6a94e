/*
 * Checks the log sinks by what arrives at their far end: in memory, at a datagram socket the tests
 * bind themselves, or in files below a temporary directory. The logger tests swap the process-wide
 * sink through nested scopes and read the captured lines afterwards. The syslog tests write to a
 * sink and take the datagram back from LogDaemon, which can be restarted under a connected sink.
 * The file tests read the log by path and compare line ends, because the time stamp varies. The
 * combined sink is judged by which of the two places a line reaches, and a last test covers the
 * state directory lookup.
 */
#include "platform/logger.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp_directory.hpp"
#include "platform/user_directories.hpp"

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
    // By now the scope's destructor has put the previous sink back, so this line must be absent
    // from the exact comparison below. It goes to whatever sink was installed before the test.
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
    // Built before either scope exists: "one" and "two" can reach different sinks only if the
    // logger looks up the process-wide sink at each call instead of keeping the one it found here.
    Logger shared(kLogCategoryCore);
    Logger injected(kLogCategoryRealm, kLogSubsystem, own);
    {
        ScopedLogSink outerScope(outer);
        {
            ScopedLogSink innerScope(inner);
            shared.info("one");
            // Written while the inner scope is active, yet it must reach only its own sink; the
            // size checks on inner and outer would show a second copy.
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
    EXPECT_NE(dynamic_cast<SystemLogSink*>(logSink().get()), nullptr);  // default restored
}

// A stand-in for the log daemon: a datagram socket bound in a temporary
// directory, read without blocking.
class LogDaemon {
public:
    LogDaemon() {
        char pattern[] = "/tmp/velthor-syslog-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and holds the real directory name afterwards.
        if (::mkdtemp(pattern) != nullptr) {
            directory_ = pattern;
        }
        path_ = directory_ + "/log";
        bind();
    }
    ~LogDaemon() {
        // The socket file has to go first, because rmdir removes only an empty directory.
        unbind();
        ::rmdir(directory_.c_str());
    }
    // A copy would close the same descriptor and unlink the same path a second time.
    LogDaemon(const LogDaemon&) = delete;
    LogDaemon& operator=(const LogDaemon&) = delete;

    const std::string& path() const { return path_; }

    // A restart: the socket file goes and a new socket takes its place.
    void restart() {
        // A sink that connected earlier still points at the closed socket, not at the path, so its
        // next send fails even though a new socket is already bound there. That is what forces it
        // to reconnect.
        unbind();
        bind();
    }

    // Takes one queued datagram, or nullopt at once when none is waiting, so a test can assert
    // silence without hanging. A local datagram is queued before the sender's call returns, so
    // reading straight after a write needs no delay. Text beyond 4096 bytes would be cut off.
    std::optional<std::string> nextLine() const {
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(got));
    }

private:
    // Binds a fresh socket to the path, which must not exist yet. The zeroed address supplies the
    // terminator after the copied path: one made from the pattern has 30 characters, well inside
    // the 108 bytes of sun_path on Linux.
    void bind() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path_;
    }
    // Closing a bound socket leaves its file behind, and a later bind to the same path would fail
    // with "address in use", so the file is unlinked as well.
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
    // The severities are 3 for error, 6 for info and 7 for debug, so error gives 8 + 3 = 11. The
    // messages hold conversion specifiers, a lone percent sign and no text at all, each of which
    // must come through unchanged.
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
        // The time stamp cannot be predicted, so the line is checked from both ends; the total
        // size then proves that nothing but 15 characters lies between them.
        EXPECT_EQ(line->substr(line->size() - expectedEnd.size()), expectedEnd) << *line;
        // "<PRI>Mmm dd hh:mm:ss": the time stamp is the 15 characters after the priority.
        EXPECT_EQ(line->size(), c.priority.size() + 15 + expectedEnd.size()) << *line;
    }
    EXPECT_FALSE(daemon.nextLine()) << "one datagram per message";
}

TEST(SyslogSink, ReconnectsAfterTheDaemonRestartsAndNeverFailsWithoutOne) {
    LogDaemon daemon;
    SyslogSink sink(daemon.path());
    // This first line makes the sink connect, so that the restart below breaks a live connection
    // and does not merely precede the first one.
    sink.write(LogLevel::info, kLogSubsystem, kLogCategoryCore, "before");
    ASSERT_TRUE(daemon.nextLine());
    daemon.restart();
    sink.write(LogLevel::info, kLogSubsystem, kLogCategoryCore, "after");
    const auto line = daemon.nextLine();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with(": core: after")) << *line;

    SyslogSink nowhere(daemon.path() + ".missing");
    nowhere.write(LogLevel::error, kLogSubsystem, kLogCategoryCore, "lost");  // no daemon: dropped quietly
    // 200 characters do not fit into sun_path, so no address can be formed for this path. The line
    // has to be dropped like one for a missing socket.
    SyslogSink tooLong(std::string(200, 'x'));
    tooLong.write(LogLevel::error, kLogSubsystem, kLogCategoryCore, "lost");
    EXPECT_FALSE(daemon.nextLine());
}

using testing::TempDirectory;
using testing::entryNames;
using testing::fileMode;

// Reads the whole file as bytes. A file that is missing or cannot be opened gives an empty string,
// the same as an empty file.
std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The newline that ends the last line adds no empty entry, so the count equals the number of lines
// written. A last line without a newline would still count.
std::vector<std::string> linesOf(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(contentOf(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(FileLogSink, AppendsOneLinePerMessageToAPrivateFileInAPrivateDirectoryItCreates) {
    TempDirectory home;
    const auto directory = home / "state" / "velthor";
    FileLogSink sink(directory.string());
    sink.write(LogLevel::info, kLogSubsystem, kLogCategoryCore, "core started");
    // The line feed would start a forged entry of its own if it were kept. Both it and the
    // carriage return must turn into blanks, hence three lines in the file and the trailing blank
    // in the expected end.
    sink.write(LogLevel::error, kLogSubsystem, kLogCategoryRealm, "stage=%s%n\nforged line\r");
    sink.write(LogLevel::debug, kLogSubsystem, kLogCategoryActivity, "");

    // The sink creates the missing parent too, and with the same private mode.
    EXPECT_EQ(fileMode(home / "state"), 0700);
    EXPECT_EQ(fileMode(directory), 0700);
    EXPECT_EQ(fileMode(directory / "velthor.log"), 0600);
    EXPECT_EQ(entryNames(directory), (std::set<std::string>{"velthor.log"}));
    const auto lines = linesOf(directory / "velthor.log");
    ASSERT_EQ(lines.size(), 3U) << contentOf(directory / "velthor.log");
    const std::string process = " velthor[" + std::to_string(::getpid()) + "] ";
    const std::vector<std::string> ends = {process + "info core: core started",
                                           process + "error realm: stage=%s%n forged line ",
                                           process + "debug activity: "};
    for (std::size_t i = 0; i < ends.size(); ++i) {
        // "YYYY-MM-DDThh:mm:ss+hhmm": the 24 characters before the process.
        ASSERT_EQ(lines[i].size(), 24 + ends[i].size()) << lines[i];
        EXPECT_EQ(lines[i].substr(24), ends[i]);
        EXPECT_EQ(lines[i][4], '-');
        EXPECT_EQ(lines[i][10], 'T');
    }
}

// Each line takes 108 bytes plus the digits of the process id, or one more from message 10 on, so
// three fit into 400 bytes and a fourth does not. The 40 writes thus rotate before messages 3, 6
// and so on up to 39.
TEST(FileLogSink, RotatesAtTheBoundKeepingOneOlderFile) {
    TempDirectory home;
    const std::size_t bound = 400;
    FileLogSink sink(home.path().string(), "velthor.log", bound);
    const std::string message(60, 'm');
    std::vector<std::string> written;
    for (int i = 0; i < 40; ++i) {
        written.push_back(message + std::to_string(i));
        sink.write(LogLevel::info, kLogSubsystem, kLogCategoryCore, written.back());
        // Checked after each write, since the bound must hold throughout and not just at the end.
        ASSERT_LE(std::filesystem::file_size(home / "velthor.log"), bound) << i;
    }
    EXPECT_EQ(entryNames(home.path()), (std::set<std::string>{"velthor.log", "velthor.log.1"}));
    EXPECT_EQ(fileMode(home / "velthor.log.1"), 0600);
    EXPECT_LE(std::filesystem::file_size(home / "velthor.log.1"), bound);
    // The newest lines, in order, end the current file; the older file holds
    // the ones just before them.
    auto older = linesOf(home / "velthor.log.1");
    const auto current = linesOf(home / "velthor.log");
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(older.empty());
    older.insert(older.end(), current.begin(), current.end());
    // Rotations have discarded the earliest lines, so the comparison starts at the first survivor.
    // Here the older file holds messages 36 to 38 and the current one 39, which gives 40 - 4 = 36.
    const std::size_t first = written.size() - older.size();
    for (std::size_t i = 0; i < older.size(); ++i) {
        EXPECT_TRUE(older[i].ends_with("core: " + written[first + i])) << older[i];
    }
}

TEST(FileLogSink, WritersSharingTheFileFollowEachOthersRotation) {
    TempDirectory home;
    // Lines of 100 characters take about 150 bytes: two do not fit, the third
    // line below fits beside one.
    FileLogSink one(home.path().string(), "velthor.log", 250);
    FileLogSink other(home.path().string(), "velthor.log", 250);
    one.write(LogLevel::info, kLogSubsystem, kLogCategoryCore, std::string(100, 'a'));
    other.write(LogLevel::info, kLogSubsystem, kLogCategoryCore, std::string(100, 'b'));  // rotates
    // The first sink still has the file open that the second one just renamed. Without noticing
    // the rotation it would append to "velthor.log.1", and the counts of two and one below would
    // both fail.
    one.write(LogLevel::info, kLogSubsystem, kLogCategoryCore, "after the rotation");
    const auto current = linesOf(home / "velthor.log");
    ASSERT_EQ(current.size(), 2U);
    EXPECT_TRUE(current[1].ends_with("core: after the rotation")) << current[1];
    EXPECT_TRUE(current[0].ends_with(std::string(100, 'b'))) << current[0];
    const auto older = linesOf(home / "velthor.log.1");
    ASSERT_EQ(older.size(), 1U);
    EXPECT_TRUE(older[0].ends_with(std::string(100, 'a'))) << older[0];
}

// Each case prepares one forbidden layout and otherwise keeps to the rules, so a refusal can only
// come from the property under test.
TEST(FileLogSink, NeverWritesThroughALinkOrIntoADirectoryOthersCanReach) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& directory, const std::filesystem::path& elsewhere)> prepare;
    };
    const std::vector<Case> cases = {
        {"directory is a link",
         [](const auto& directory, const auto& elsewhere) { std::filesystem::create_directory_symlink(elsewhere, directory); }},
        {"file is a link",
         [](const auto& directory, const auto& elsewhere) {
             // create_directory applies the umask, so the mode is set explicitly; otherwise the
             // directory itself might be refused and the link never be reached. The target does
             // not exist, so writing through the link would create it.
             std::filesystem::create_directory(directory);
             ::chmod(directory.c_str(), 0700);
             std::filesystem::create_symlink(elsewhere / "target", directory / "velthor.log");
         }},
        {"file has a second link",
         [](const auto& directory, const auto& elsewhere) {
             std::filesystem::create_directory(directory);
             ::chmod(directory.c_str(), 0700);
             // An empty file with the mode the sink demands, which leaves the second link as the
             // only reason to refuse it.
             std::ofstream(elsewhere / "target") << "";
             ::chmod((elsewhere / "target").c_str(), 0600);
             std::filesystem::create_hard_link(elsewhere / "target", directory / "velthor.log");
         }},
        {"directory open to others",
         [](const auto& directory, const auto&) {
             // The mode is again set explicitly, as a strict umask would otherwise make the
             // directory private and the case pointless.
             std::filesystem::create_directory(directory);
             ::chmod(directory.c_str(), 0755);
         }},
    };
    for (const Case& c : cases) {
        TempDirectory home;
        const auto directory = home / "velthor";
        const auto elsewhere = home / "elsewhere";
        std::filesystem::create_directory(elsewhere);
        c.prepare(directory, elsewhere);
        FileLogSink sink(directory.string());
        sink.write(LogLevel::error, kLogSubsystem, kLogCategoryCore, "must not land");
        // Searches the whole temporary tree and not just the log path, because a line written
        // through a link would land in "elsewhere". The dangling link is not a regular file and is
        // skipped.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(contentOf(entry.path()).find("must not land"), std::string::npos)
                    << c.name << ": " << entry.path();
            }
        }
    }
}

TEST(SystemLogSink, WritesTheLogFileOnlyForLinesTheLogDaemonDoesNotTake) {
    TempDirectory home;
    const auto directory = home / "velthor";
    {
        LogDaemon daemon;
        SystemLogSink sink(daemon.path(), directory.string());
        sink.write(LogLevel::info, kLogSubsystem, kLogCategoryCore, "to the daemon");
        const auto line = daemon.nextLine();
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->ends_with(": core: to the daemon")) << *line;
        // The directory is created only when a line needs the file, so its absence shows that the
        // fallback was not touched.
        EXPECT_FALSE(std::filesystem::exists(directory)) << "nothing written to the file while the daemon listens";

        // A socket file that nobody listens on any more.
        const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Binding creates the socket file and closing the descriptor leaves it there, so a
        // connection attempt finds the path but is refused.
        const auto stale = home / "stale.sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, stale.c_str(), stale.string().size());
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(listener);
        SystemLogSink nobodyListens(stale.string(), directory.string());
        nobodyListens.write(LogLevel::error, kLogSubsystem, kLogCategoryRealm, "nobody listens");
    }
    SystemLogSink noDaemon((home / "no-such-log").string(), directory.string());
    noDaemon.write(LogLevel::info, kLogSubsystem, kLogCategoryCore, "core started");
    SystemLogSink noSocket("/dev/null", directory.string());  // a path that is no socket
    noSocket.write(LogLevel::debug, kLogSubsystem, kLogCategoryActivity, "not a socket");
    // All three sinks share one directory, so their lines stand in the order of the writes. The
    // count also shows that the line the daemon took was not written here as well.
    const auto lines = linesOf(directory / "velthor.log");
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_TRUE(lines[0].ends_with("] error realm: nobody listens")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] info core: core started")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("] debug activity: not a socket")) << lines[2];
}

TEST(UserDirectories, StateDirectoryIsTheAbsoluteStateHomeElseLocalStateOfTheHome) {
    struct Case {
        std::optional<std::string> stateHome;
        std::string expected;
    };
    // Only an absolute path counts: a relative or empty value is treated like an unset one and
    // falls back to the home directory.
    const std::vector<Case> cases = {{"/state", "/state"}, {std::nullopt, "/home/u/.local/state"},
                                     {"relative", "/home/u/.local/state"}, {"", "/home/u/.local/state"}};
    for (const Case& c : cases) {
        UserDirectories directories;
        directories.home = "/home/u";
        directories.xdgStateHome = c.stateHome;
        EXPECT_EQ(directories.stateDirectory(), c.expected) << c.stateHome.value_or("(unset)");
    }
}

}  // namespace
}  // namespace velthor::platform
