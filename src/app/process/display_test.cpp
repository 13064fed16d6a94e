// The display check before the Qt application: which platform needs which
// display, and which sockets count as reachable.

#include "app/process/display.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/file_descriptor.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::app::process {
namespace {
namespace display_test {

// Runs each row through missingDisplay with a fake probe, so the outcome depends on the row alone
// and not on the displays of the machine that runs the test.
TEST(DisplayCheck, NeedsADisplayOnlyForPlatformsThatShowOne) {
    // The string of one NUL byte is put in front of X8 because a literal that began with NUL would
    // be read as empty. X7 is thus live only as a file and X8 only as an abstract name.
    const std::set<std::string> live{"/tmp/.X11-unix/X7", std::string(1, '\0') + "/tmp/.X11-unix/X8",
                                     "/run/user/5/wayland-1"};
    const SocketProbe accepts = [&](const std::string& address) { return live.count(address) > 0; };
    struct Case {
        DisplayEnvironment environment;
        std::optional<std::string> missing;
    };
    const std::optional<std::string> none;
    const std::optional<std::string> runtime = "/run/user/5";
    // Row ":8.0" drops the screen number, misses the file X8 and passes through the abstract name.
    // Row "wayland;xcb" joins wayland-2 to /run/user/5, which is not in the set, and the answer
    // names the display as it was given. An expected nullopt means no complaint.
    const Case cases[] = {
        {{none, none, none, runtime}, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {{"offscreen", none, none, none}, std::nullopt},
        {{"minimal;xcb", none, none, none}, std::nullopt},
        {{none, ":7", none, runtime}, std::nullopt},
        {{none, ":8.0", none, runtime}, std::nullopt},
        {{none, "unix:7", none, runtime}, std::nullopt},
        {{none, ":9", none, runtime}, "cannot connect to the X display :9"},
        {{none, "otherhost:0", none, runtime}, std::nullopt},
        {{"xcb", none, "wayland-1", runtime}, "DISPLAY is not set"},
        {{"xcb", ":9", none, runtime}, "cannot connect to the X display :9"},
        {{none, ":9", "wayland-1", runtime}, std::nullopt},
        {{none, none, "wayland-1", runtime}, std::nullopt},
        {{"wayland", ":7", none, runtime}, "WAYLAND_DISPLAY is not set"},
        {{"wayland;xcb", none, "wayland-2", runtime}, "cannot connect to the Wayland display wayland-2"},
        {{"wayland-egl", none, "/run/user/5/wayland-1", none}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(missingDisplay(c.environment, accepts), c.missing)
            << c.environment.platform.value_or("-") << " " << c.environment.display.value_or("-") << " "
            << c.environment.waylandDisplay.value_or("-");
    }
}

TEST(DisplayCheck, ASocketIsReachableWhileSomeoneListens) {
    platform::testing::TempDirectory dir;
    const std::string path = (dir / "display").string();
    // Nothing exists at the path yet, so the connection must fail.
    EXPECT_FALSE(unixSocketAccepts(path));
    platform::FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte copies the terminating NUL; the path must fit in sun_path together with it.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    EXPECT_TRUE(unixSocketAccepts(path));
    // Closing the listener does not remove the file that bind created, so this separates a stale
    // socket file from a live one.
    listener.reset();
    EXPECT_FALSE(unixSocketAccepts(path)) << "a socket file nobody listens on";
}

}  // namespace display_test
}  // namespace
}  // namespace velthor::app::process
