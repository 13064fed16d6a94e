/*
 * Finds out whether the X or Wayland display that a Qt program would use can be reached, and gives
 * a sentence saying what is missing, or nothing when there is no objection. displayEnvironment
 * takes a snapshot of the variables and the command line, and missingDisplay picks the check from
 * it. The checks turn display names into socket addresses and pass them to the probe they are
 * given; unixSocketAccepts is one that really connects.
 */
#include "app/process/display.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.hpp"

namespace velthor::app::process {

namespace {

// An empty variable counts as unset, so values read here have at least one character, which
// missingWayland relies on when it looks at the first one.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The X display's local socket addresses; none for a display on another host
// or a name this does not read.
std::optional<std::vector<std::string>> localXSockets(std::string_view display) {
    std::string_view rest;
    if (display.starts_with(':')) {
        rest = display.substr(1);
    } else if (display.starts_with("unix:")) {
        rest = display.substr(5);
    } else {
        return std::nullopt;
    }
    // The screen suffix is dropped: ":1.0" leaves "1" and gives /tmp/.X11-unix/X1. A bare ":"
    // leaves nothing and is not read.
    const std::string_view number = rest.substr(0, rest.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const std::string path = "/tmp/.X11-unix/X" + std::string(number);
    // The second address is the same path in Linux's abstract namespace, marked by a leading zero
    // byte. It is built with a count because a "\0" literal would convert to an empty string.
    return std::vector<std::string>{path, std::string(1, '\0') + path};
}

std::optional<std::string> missingX(const DisplayEnvironment& environment, const SocketProbe& accepts) {
    if (!environment.display) return "DISPLAY is not set";
    const auto sockets = localXSockets(*environment.display);
    // A display that cannot be checked locally, such as "host:0", raises no objection.
    if (!sockets) return std::nullopt;
    for (const auto& address : *sockets) {
        if (accepts(address)) return std::nullopt;
    }
    return "cannot connect to the X display " + *environment.display;
}

std::optional<std::string> missingWayland(const DisplayEnvironment& environment, const SocketProbe& accepts) {
    if (!environment.waylandDisplay) return "WAYLAND_DISPLAY is not set";
    std::string path = *environment.waylandDisplay;
    // A relative name is looked up in the runtime directory: "wayland-0" under /run/user/1000
    // becomes /run/user/1000/wayland-0. An absolute path needs no runtime directory.
    if (path.front() != '/') {
        if (!environment.runtimeDirectory) return "XDG_RUNTIME_DIR is not set for the Wayland display " + path;
        path = *environment.runtimeDirectory + "/" + path;
    }
    if (accepts(path)) return std::nullopt;
    return "cannot connect to the Wayland display " + *environment.waylandDisplay;
}

}  // namespace

DisplayEnvironment displayEnvironment(int argc, char** argv) {
    DisplayEnvironment environment{
        .platform = variable("QT_QPA_PLATFORM"),
        .display = variable("DISPLAY"),
        .waylandDisplay = variable("WAYLAND_DISPLAY"),
        .runtimeDirectory = variable("XDG_RUNTIME_DIR"),
    };
    // The bound guarantees that a value follows the option, so a trailing "-platform" is ignored.
    // The argument overrides the variable, and the last one given wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
            environment.platform = std::string(argv[i + 1]);
        }
    }
    return environment;
}

bool unixSocketAccepts(const std::string& address) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    // Strictly shorter than sun_path leaves room for a path's terminating zero, which the zeroed
    // structure supplies.
    if (address.empty() || address.size() >= sizeof target.sun_path) return false;
    std::memcpy(target.sun_path, address.data(), address.size());
    const platform::FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    // An abstract name is exactly its bytes; a path ends at its terminating zero.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                               (address.front() == '\0' ? 0 : 1));
    // Only a listening socket accepts, so a socket file left behind by a dead server fails here
    // although it still exists.
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&target), length) == 0;
}

std::optional<std::string> missingDisplay(const DisplayEnvironment& environment, const SocketProbe& accepts) {
    std::string platform = environment.platform.value_or("");
    // Only the first entry of a list is judged: "wayland;xcb" is checked as Wayland.
    platform = platform.substr(0, platform.find(';'));
    const std::string name = platform.substr(0, platform.find(':'));  // "xcb:option=..." is xcb
    if (name == "xcb") return missingX(environment, accepts);
    if (name.starts_with("wayland")) return missingWayland(environment, accepts);
    // Another named platform, such as "offscreen", is not checked at all.
    if (!name.empty()) return std::nullopt;
    auto x = missingX(environment, accepts);
    if (!x) return std::nullopt;
    // With no platform named, either display is enough. X is tried first, and its reason is the
    // one reported unless both variables are unset.
    if (environment.waylandDisplay && !missingWayland(environment, accepts)) return std::nullopt;
    if (!environment.display && !environment.waylandDisplay) return "neither DISPLAY nor WAYLAND_DISPLAY is set";
    return x;
}

}  // namespace velthor::app::process
