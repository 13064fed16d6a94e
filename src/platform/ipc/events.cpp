/*
 * Sends named events to the clients connected to a listening Unix socket. An accept loop spawns
 * one serveSubscriber per client, which registers a Subscriber in the shared Registry and writes
 * out its queue. publish() builds a frame and posts its distribution to the registry's strand; the
 * coroutines run there too, so the map and the queues need no lock. stop() cancels the scope that
 * owns the loop, and stopped() waits for its end.
 */
#include "platform/ipc/events.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/task.hpp"
#include "platform/ipc/frame.hpp"
#include "platform/ipc/server.hpp"
#include "platform/failure.hpp"

namespace velthor::platform::ipc {
namespace {

using Socket = asio::local::stream_protocol::socket;

// The frame of one event; an empty name is the first frame of a subscription.
std::shared_ptr<const Bytes> eventFrame(std::string_view name) {
    // Shared and const, so one event is encoded once and queued for all subscribers without
    // copies. The id is 0 because the frame answers no request; ServiceConnection numbers its
    // requests from 1.
    return std::make_shared<const Bytes>(encodeFrame(0, FrameKind::replyData, base::asBytes(name)));
}

// One subscriber; touched only on the publisher's strand.
struct Subscriber {
    Subscriber(Socket s, const asio::any_io_executor& strand) : socket(std::move(s)), wake(strand) {
        // The timer is a signal, not a deadline: it is set never to expire, and cancelling it
        // wakes the writer.
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    Socket socket;
    asio::steady_timer wake;
    std::deque<std::shared_ptr<const Bytes>> queue;
    bool closed = false;

    // Only marks the subscriber and wakes its writer, which erases the map entry itself. That is
    // why it can be called while iterating over the map. A write in progress is not interrupted.
    void end() {
        closed = true;
        wake.cancel();
    }
};

}  // namespace

struct EventPublisher::Registry {
    asio::any_io_executor strand;
    std::shared_ptr<const PeerPolicy> policy;
    std::string service;
    std::map<std::uint64_t, std::shared_ptr<Subscriber>> subscribers;
    std::uint64_t next = 1;
    // Atomic because subscriberCount() reads it without going through the strand, where the map
    // itself must not be touched.
    std::atomic<std::size_t> count{0};
};

namespace {

asio::awaitable<void> serveSubscriber(std::shared_ptr<EventPublisher::Registry> registry, Socket socket) {
    // A refused peer is never registered and gets no frame; its socket closes when the coroutine
    // ends.
    if (!registry->policy->allows(registry->service, socket.native_handle())) {
        co_return;
    }
    auto subscriber = std::make_shared<Subscriber>(std::move(socket), registry->strand);
    const std::uint64_t id = registry->next++;
    registry->subscribers.emplace(id, subscriber);
    registry->count = registry->subscribers.size();
    // The subscriber's connect returned before we accepted it: this first,
    // empty frame tells it that it is registered, so that a client can read
    // a state once it has the frame and miss none of the events that follow.
    subscriber->queue.push_back(eventFrame(""));
    // Any byte, the end of the stream or a failure ends the subscription.
    auto byte = std::make_shared<std::uint8_t>();
    // The handler holds the subscriber and the byte, so the buffer stays valid until the read
    // completes, even if this coroutine has returned by then.
    subscriber->socket.async_read_some(
        asio::buffer(byte.get(), 1),
        asio::bind_executor(registry->strand, [subscriber, byte](boost::system::error_code, std::size_t) {
            subscriber->end();
        }));
    try {
        while (!subscriber->closed) {
            co_await async::throwIfCancelled();
            if (subscriber->queue.empty()) {
                boost::system::error_code ignored;
                // No wake-up is lost between the check for an empty queue and the wait, since
                // nothing else runs on the strand until this coroutine suspends.
                subscriber->wake.expires_at(asio::steady_timer::time_point::max());
                // A cancelled timer reports an error, which here is the normal wake-up and must
                // not throw. The loop then looks again at closed, the cancellation and the queue.
                co_await subscriber->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                continue;
            }
            // This copy of the pointer keeps the bytes alive during the write, while publish() may
            // append to the queue.
            auto frame = subscriber->queue.front();
            subscriber->queue.pop_front();
            co_await asio::async_write(subscriber->socket, asio::buffer(*frame), asio::use_awaitable);
        }
    } catch (...) {
        // A failed write or our cancellation: the subscription is over either way.
        recoverHere<boost::system::system_error>(detail::ipcLog(), "ipc event subscriber");
    }
    registry->subscribers.erase(id);
    registry->count = registry->subscribers.size();
    boost::system::error_code ignored;
    // Also completes the read that is still pending, which lets its handler drop the last
    // references.
    subscriber->socket.close(ignored);
}

std::shared_ptr<EventPublisher::Registry> makeRegistry(const asio::any_io_executor& executor,
                                                      std::shared_ptr<const PeerPolicy> policy, std::string service) {
    auto registry = std::make_shared<EventPublisher::Registry>();
    registry->strand = asio::make_strand(executor);
    registry->policy = std::move(policy);
    registry->service = std::move(service);
    return registry;
}

}  // namespace

EventPublisher::EventPublisher(asio::any_io_executor executor, std::shared_ptr<const PeerPolicy> policy,
                               std::string service, FileDescriptor listening,
                               std::function<void(std::exception_ptr)> failure)
    : registry_(makeRegistry(executor, std::move(policy), std::move(service))),
      scope_(registry_->strand, [failure = std::move(failure)](std::exception_ptr error) {
          if (failure) {
              failure(error);
          }
      }) {
    // release() hands the descriptor over to the acceptor, which closes it from now on.
    auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(
        registry_->strand, asio::local::stream_protocol(), listening.release());
    auto loop = [registry = registry_, acceptor]() -> asio::awaitable<void> {
        async::TaskScope subscribers(registry->strand);
        std::exception_ptr failure;
        try {
            for (;;) {
                co_await async::throwIfCancelled();
                Socket socket(registry->strand);
                co_await acceptor->async_accept(socket, asio::use_awaitable);
                // At the limit of the socket a newcomer is closed before it is looked at.
                if (subscribers.runningCount() >= kMaximumConnectionsPerSocket) {
                    boost::system::error_code ignored;
                    socket.close(ignored);
                    continue;
                }
                // A socket can only be moved; holding it in a shared_ptr keeps the lambda
                // copyable.
                auto serve = [registry, socket = std::make_shared<Socket>(std::move(socket))]() {
                    return serveSubscriber(registry, std::move(*socket));
                };
                subscribers.spawn(std::move(serve));
            }
        } catch (...) {
            // The accept loop ends only by an exception, so failure is set when it is rethrown
            // below. It is stored because the cleanup has to co_await, which a handler cannot do.
            failure = std::current_exception();
        }
        boost::system::error_code ignored;
        acceptor->close(ignored);
        for (auto& [id, subscriber] : registry->subscribers) {
            subscriber->end();
        }
        subscribers.cancelAll();
        // The subscribers must have ended before their scope, a local of this coroutine, goes
        // away; only then does the failure move on to scope_.
        co_await subscribers.waitAll();
        std::rethrow_exception(failure);
    };
    scope_.spawn(std::move(loop));
}

EventPublisher::~EventPublisher() { stop(); }

void EventPublisher::publish(std::string_view name) {
    auto frame = eventFrame(name);
    // The handler owns the registry and the frame, so it can still run after the publisher is
    // gone.
    asio::post(registry_->strand, [registry = registry_, frame] {
        for (auto& [id, subscriber] : registry->subscribers) {
            // A subscriber that reads too slowly is ended, not skipped, so it does not miss an
            // event unnoticed. Frames still in its queue are not sent, because the writer checks
            // closed first.
            if (subscriber->queue.size() >= maximumQueuedEvents) {
                subscriber->end();
                continue;
            }
            subscriber->queue.push_back(frame);
            // Has no effect while the writer is busy with a write; it finds the new frame on its
            // next pass.
            subscriber->wake.cancel();
        }
    });
}

std::size_t EventPublisher::subscriberCount() const noexcept { return registry_->count; }

// Only asks for the end and does not wait for it; await stopped() to know that the loop and its
// subscribers are done.
void EventPublisher::stop() {
    scope_.cancelAll();
}

asio::awaitable<void> EventPublisher::stopped() { co_await scope_.waitAll(); }

}  // namespace velthor::platform::ipc
