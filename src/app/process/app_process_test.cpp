/*
 * Checks three parts of the app's process handling, each without an event loop. The presence tests
 * compare window and readiness inputs with the resulting activation policy. The signal test raises
 * real signals in the test process and reads them back with take(). The instance tests play both
 * launches in one process over a socket in a temporary directory, so a request has to wait in the
 * socket until the first instance accepts it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "app/process/presence.hpp"
#include "app/process/single_instance.hpp"
#include "app/process/termination.hpp"
#include "platform/runtime_dir.hpp"

namespace velthor::app::process {
namespace {
namespace app_process_test {

TEST(PresenceTest, ShowAsAppTable) {
    struct Row {
        PresenceInputs inputs;
        bool showAsApp;
    };
    // Being ready with no window open is the one row that hides the app; a single open window of
    // any kind, or not being ready, brings it back.
    const Row rows[] = {
        {{.readyForApprovals = false}, true},
        {{.readyForApprovals = true}, false},
        {{.readyForApprovals = true, .mainWindowIsOpen = true}, true},
        {{.readyForApprovals = true, .preferencesWindowIsOpen = true}, true},
        {{.readyForApprovals = true, .updateWindowIsOpen = true}, true},
        {{.readyForApprovals = false, .mainWindowIsOpen = true, .preferencesWindowIsOpen = true}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "ready " << row.inputs.readyForApprovals << " main "
                                        << row.inputs.mainWindowIsOpen << " prefs "
                                        << row.inputs.preferencesWindowIsOpen << " update "
                                        << row.inputs.updateWindowIsOpen);
        EXPECT_EQ(showAsApp(row.inputs), row.showAsApp);
    }
}

TEST(PresenceTest, UpdateSetsThePolicyOnlyWhenItChanges) {
    // Starts as regular, which is also what the first update asks for, so that update must not
    // count as a set.
    FakePresence presence(ActivationPolicy::regular);
    updatePresence(presence, {.readyForApprovals = false});
    EXPECT_EQ(presence.sets, 0) << "already regular";
    updatePresence(presence, {.readyForApprovals = true});
    EXPECT_EQ(presence.policy(), ActivationPolicy::accessory);
    updatePresence(presence, {.readyForApprovals = true});
    // Still 1 after two identical updates: the second found the accessory policy already in place.
    EXPECT_EQ(presence.sets, 1);
    updatePresence(presence, {.readyForApprovals = true, .mainWindowIsOpen = true});
    EXPECT_EQ(presence.policy(), ActivationPolicy::regular);
    EXPECT_EQ(presence.sets, 2);
}

int gPreviousHandlerCalls = 0;
extern "C" void countPreviousHandler(int) { ++gPreviousHandlerCalls; }

TEST(TerminationSignalsTest, EachSignalArrivesThroughThePipeAndTheOldHandlerComesBack) {
    struct sigaction counting {};
    counting.sa_handler = countPreviousHandler;
    sigemptyset(&counting.sa_mask);
    struct sigaction saved {};
    // A handler of the test's own is installed first. It makes the later restoration countable,
    // and saved keeps the process's real handling for the end.
    ASSERT_EQ(::sigaction(SIGHUP, &counting, &saved), 0);
    {
        TerminationSignals signals;
        EXPECT_FALSE(signals.take().has_value()) << "nothing arrived yet, and take does not block";
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
            // raise() returns only after the handler has run, so take() finds the signal without
            // waiting.
            ASSERT_EQ(::raise(signal), 0);
            EXPECT_EQ(signals.take(), signal);
        }
        EXPECT_FALSE(signals.take().has_value());
        // The earlier handler is replaced, not chained: SIGHUP was taken above and the count is
        // still zero.
        EXPECT_EQ(gPreviousHandlerCalls, 0);
        try {
            TerminationSignals second;
            ADD_FAILURE() << "a second install must fail";
        } catch (const TerminationError& error) {
            EXPECT_EQ(error.code(), TerminationErrorCode::alreadyInstalled);
        }
        // The failed second install left the first one working.
        ASSERT_EQ(::raise(SIGHUP), 0);
        EXPECT_EQ(signals.take(), SIGHUP);
    }
    // The first installation has ended with its scope, so this SIGHUP must reach the counting
    // handler. Under the default action it would end the test process.
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_EQ(gPreviousHandlerCalls, 1);
    ::sigaction(SIGHUP, &saved, nullptr);
}

struct ControlDirectory {
    ControlDirectory() {
        // mkdtemp() writes the chosen name over the X characters, so it needs a writable buffer
        // that lives until path has copied it.
        std::string pattern = (std::filesystem::temp_directory_path() / "velthor-app-control-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ControlDirectory() {
        // With an error code remove_all() does not throw on a file system error, which matters in
        // a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// A raw client that writes `bytes` to the control socket and closes.
void writeToControlSocket(const std::filesystem::path& directory, const std::string& bytes) {
    const auto path = platform::socketPath(directory, appControlServiceName);
    platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the tests.
    ASSERT_EQ(::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(SingleInstanceTest, ASecondLaunchActivatesTheFirst) {
    ControlDirectory directory;
    auto first = claimSingleInstance(directory.path);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->acceptActivation()) << "nobody connected yet";
    // The claim returns before the first instance has accepted anything; the activation is picked
    // up by the call below.
    EXPECT_FALSE(claimSingleInstance(directory.path).has_value()) << "the second launch only activates";
    EXPECT_TRUE(first->acceptActivation());
    EXPECT_FALSE(claimSingleInstance(directory.path).has_value());
    EXPECT_TRUE(first->acceptActivation()) << "every later launch activates again";
}

TEST(SingleInstanceTest, OtherBytesDoNotActivate) {
    ControlDirectory directory;
    auto first = claimSingleInstance(directory.path);
    ASSERT_TRUE(first.has_value());
    // Near misses: no line end, other case, another word, and a client that connects and closes
    // without sending. One instance serves all four, so a rejected client must not disturb the
    // next.
    for (const std::string bytes : {"activate", "ACTIVATE\n", "quit!!!!!\n", ""}) {
        SCOPED_TRACE(bytes);
        writeToControlSocket(directory.path, bytes);
        EXPECT_FALSE(first->acceptActivation());
    }
}

TEST(SingleInstanceTest, AStaleSocketIsTakenOver) {
    ControlDirectory directory;
    { ASSERT_TRUE(claimSingleInstance(directory.path).has_value()); }
    // The first instance is gone; its socket file is left behind.
    ASSERT_TRUE(std::filesystem::exists(platform::socketPath(directory.path, appControlServiceName)));
    // Binding to a path that already exists fails, so a claim that succeeds here must have dealt
    // with the leftover file.
    EXPECT_TRUE(claimSingleInstance(directory.path).has_value());
}

}  // namespace app_process_test
}  // namespace
}  // namespace velthor::app::process
