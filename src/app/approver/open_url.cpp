#include "app/approver/open_url.hpp"

#include <optional>
#include <utility>

#include "platform/async/errors.hpp"
#include "platform/child_process.hpp"

namespace velthor::app::approver {

namespace asio = boost::asio;

namespace {

asio::awaitable<bool> openWith(std::string program, std::string url) {
    std::optional<platform::ChildProcess> opener;
    try {
        opener.emplace(platform::ChildProcess::start(platform::ChildCommand{
            .program = std::move(program),
            .arguments = {std::move(url)},
        }));
    } catch (const platform::ChildProcessError&) {
        co_return false;  // not started: nothing took the URL
    }
    std::optional<platform::ChildExit> end;
    try {
        end = co_await opener->exit();
    } catch (const platform::ChildProcessError&) {
        // Not collected: no answer from the opener.
    } catch (const platform::async::TaskCancelled&) {
        // Stopped by the cancelled wait (SIGTERM, SIGKILL after the grace): it took nothing.
    }
    co_return end && end->succeeded();
}

}  // namespace

OpenURLClient xdgOpen(std::string program) {
    return OpenURLClient{[program = std::move(program)](std::string url) { return openWith(program, std::move(url)); }};
}

OpenURLClient OpenURLClient::liveValue() { return xdgOpen("xdg-open"); }

}  // namespace velthor::app::approver
