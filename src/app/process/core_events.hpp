#pragma once
// The app's subscription to the core's events socket
// (<runtime dir>/me.qlx.velthor.core.events.sock): the core publishes one
// frame per event (kind replyData, id 0, the event's name as payload) and the
// app only listens.
//
// followCoreEvents(connect, clock, onEvent) runs until its task is cancelled:
//  1. connect; on success the back-off starts again from its first delay and
//     both events are raised once (coreStateChanged, then pushStatusChanged),
//     since anything may have changed while nobody listened;
//  2. every event read is raised in order; names it does not know are skipped;
//  3. when the connection fails or ends (the core went away or restarts), or
//     the connection attempt fails, it sleeps the next delay of the back-off
//     on `clock` and connects again. The delays double from `first` up to
//     `longest` and stay there.
// `onLost`, when given, runs once each time an established connection ends or
// fails (the core went away: what the app shows of it may no longer hold), not
// for a failed attempt. `onRefused`, when given, runs after each failed
// attempt: a core that ended before this task ever connected to it is seen
// only there. `onEvent`, `onLost` and `onRefused` run on the task's executor;
// an exception they throw ends the task.
// Cancellation (while connecting, reading or sleeping) closes the connection
// and ends the task with TaskCancelled.
//
// The live connection checks the publisher like every service client
// (checkServicePeer: same uid, our private runtime directory) and reads frames
// in the order of checks of parseFrameHeader, then kind replyData and a
// payload of at most maximumCoreEventNameBytes; anything else ends the
// connection (CoreEventsError) and counts as the core going away. Connecting
// completes once the publisher's first, empty frame has arrived (the
// subscription is registered; platform/ipc/events.hpp), so that a state read
// after the connect misses none of its changes; a connection that ends before
// it fails with notSubscribed, any other first frame with unexpectedFrame.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/clock.hpp"
#include "platform/error.hpp"

namespace velthor::app::process {

namespace asio = boost::asio;

inline constexpr std::string_view coreEventsServiceName = "me.qlx.velthor.core.events";
inline constexpr std::string_view coreStateChangedEvent = "me.qlx.velthor.realm.coreStateChanged.v3";
inline constexpr std::string_view pushStatusChangedEvent = "me.qlx.velthor.realm.pushStatusChanged.v3";
inline constexpr std::size_t maximumCoreEventNameBytes = 256;

enum class CoreEvent { coreStateChanged, pushStatusChanged };

// The event of a published name; nothing for names this app does not know.
std::optional<CoreEvent> coreEventNamed(std::string_view name) noexcept;

enum class CoreEventsErrorCode {
    unexpectedFrame,  // a frame of another kind or id, or a name that is too long
    notSubscribed,    // the connection ended before the core took the subscription
};

class CoreEventsError : public platform::PlatformError<CoreEventsErrorCode> {
public:
    using PlatformError::PlatformError;
};

// One subscription: next() answers the next event name, nothing once the
// publisher closed the connection; failures are thrown.
class CoreEventConnection {
public:
    virtual ~CoreEventConnection() = default;
    virtual asio::awaitable<std::optional<std::string>> next() = 0;
};

using CoreEventsConnect = std::function<asio::awaitable<std::unique_ptr<CoreEventConnection>>()>;

// Connects to the events socket in `runtimeDirectory`.
CoreEventsConnect liveCoreEventsConnect(std::filesystem::path runtimeDirectory);

struct CoreEventsBackoff {
    platform::async::Clock::Duration first = std::chrono::milliseconds(250);
    platform::async::Clock::Duration longest = std::chrono::seconds(8);
};

asio::awaitable<void> followCoreEvents(CoreEventsConnect connect, platform::async::Clock& clock,
                                       std::function<void(CoreEvent)> onEvent, CoreEventsBackoff backoff = {},
                                       std::function<void()> onLost = {}, std::function<void()> onRefused = {});

}  // namespace velthor::app::process
