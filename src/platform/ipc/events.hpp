#pragma once
// A one-way event channel: subscribers connect to a service socket, are checked
// with the PeerPolicy, send nothing and receive every published event as a frame
// (kind replyData, id 0, the event's name as payload), in the order published.
//
// - A subscriber's connect completes before the publisher has accepted it, so
//   an event published in between would not reach it. Its first frame is
//   therefore an empty one (kind replyData, id 0, no payload), sent once it is
//   registered: every event published after that frame reaches it. A client
//   that reads a state after that frame misses no change of it.
// - A subscriber that sends anything, closes, fails a write, or falls more than
//   `maximumQueuedEvents` events behind is dropped.
// - At most kMaximumConnectionsPerSocket (server.hpp) connections are served at
//   once; one more is closed as soon as it is accepted.
// - publish() may be called from any thread; an event published while nobody is
//   subscribed is lost.
// - stop() ends the accept loop and every subscriber; stopped() waits for them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/task_scope.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/ipc/unix_socket.hpp"

namespace velthor::platform::ipc {

namespace asio = boost::asio;

class EventPublisher {
public:
    static constexpr std::size_t maximumQueuedEvents = 256;

    EventPublisher(asio::any_io_executor executor, std::shared_ptr<const PeerPolicy> policy, std::string service,
                   FileDescriptor listening, std::function<void(std::exception_ptr)> failure = {});
    EventPublisher(const EventPublisher&) = delete;
    EventPublisher& operator=(const EventPublisher&) = delete;
    ~EventPublisher();

    void publish(std::string_view name);
    // Subscribers that passed the peer check and have not been dropped yet.
    std::size_t subscriberCount() const noexcept;
    void stop();
    asio::awaitable<void> stopped();

    struct Registry;

private:
    std::shared_ptr<Registry> registry_;
    async::TaskScope scope_;
};

}  // namespace velthor::platform::ipc
