#pragma once
// Whether the Qt platform the app would start on can reach a display. Asked
// before the Qt application is made: Qt ends the process with abort() when its
// platform cannot connect, which would leave the socket files behind.
//
// The platform is the "-platform" argument, else QT_QPA_PLATFORM (its first
// entry of a ";" list). One that needs no display (offscreen, minimal, vnc, ...)
// needs no check. "xcb" needs the X display of DISPLAY, "wayland..." the
// Wayland display of WAYLAND_DISPLAY (a name in XDG_RUNTIME_DIR, or a path);
// with no platform given either will do. A local X display (":N", ":N.S",
// "unix:N") is reachable when its socket /tmp/.X11-unix/XN (or that name in
// the abstract namespace) accepts a connection; an X display on another host
// is taken as reachable and left to Qt.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velthor::app::process {

struct DisplayEnvironment {
    std::optional<std::string> platform;  // -platform, else QT_QPA_PLATFORM
    std::optional<std::string> display;
    std::optional<std::string> waylandDisplay;
    std::optional<std::string> runtimeDirectory;
};

DisplayEnvironment displayEnvironment(int argc, char** argv);

// Whether a Unix stream socket accepts a connection; a path that starts with
// '\0' names the abstract namespace.
using SocketProbe = std::function<bool(const std::string& address)>;
bool unixSocketAccepts(const std::string& address);

// The reason, without the "no display: " prefix, when the platform cannot reach
// a display; nothing when it can or needs none.
std::optional<std::string> missingDisplay(const DisplayEnvironment& environment,
                                          const SocketProbe& accepts = unixSocketAccepts);

}  // namespace velthor::app::process
