#pragma once
// The URL opener as a dependency client (key "openURL"): `open` hands a URL to
// the desktop and answers whether something took it.
//
// Live value: xdg-open (xdgOpen("xdg-open")). The test value reports
// "Unimplemented: 'OpenURLClient.open'" and answers false.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "app/store/dependencies.hpp"

namespace velthor::app::approver {

struct OpenURLClient {
    using Value = OpenURLClient;
    static constexpr std::string_view name = "openURL";

    std::function<boost::asio::awaitable<bool>(std::string url)> open =
        store::unimplemented<boost::asio::awaitable<bool>(std::string)>("OpenURLClient.open", false);

    static OpenURLClient liveValue();
    static OpenURLClient testValue() { return {}; }
};

// Opens URLs with the desktop's opener `program` (a path, or a name looked up
// in PATH): it runs `program url` directly (an argument vector, no shell, so
// the URL is one argument whatever it holds), with standard input, output and
// error on /dev/null, and awaits its end on the caller's loop. True exactly when
// the program exits with status 0; false when it cannot be started, exits
// otherwise (xdg-open: 3 no handler tool, 4 the handler failed) or is killed.
// A cancelled wait sends the program SIGTERM (SIGKILL after the grace period),
// still collects it and answers false.
OpenURLClient xdgOpen(std::string program);

}  // namespace velthor::app::approver
