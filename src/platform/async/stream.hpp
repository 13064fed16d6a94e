#pragma once
// Asynchronous streams: a producer yields values, a consumer awaits them in order.
//
//   auto [stream, writer] = makeStream<Packet>(StreamBuffering::keepingNewest(256));
//   writer.yield(p);                       // any thread; never blocks
//   writer.finish();                       // or finish(error)
//   while (auto p = co_await stream.next()) handle(*p);
//   while (auto p = stream.tryNext()) handle(*p);   // what is buffered, no wait
//
// Buffering, for elements that arrive while no consumer waits:
//   unbounded()         keeps every element.
//   keepingOldest(n)    keeps the first n; while n are buffered, newer ones are
//                       dropped (with n = 1: the oldest pending element wins).
//   keepingNewest(n)    keeps the last n; a new element pushes out the oldest.
// An element that finds a waiting consumer goes straight to it.
//
// - `yield` answers enqueued (buffered or handed over), dropped (the policy dropped
//   this element or, for keepingNewest, the oldest buffered one), or terminated
//   (finished, or every consumer handle is gone: the element is discarded).
// - `finish()` ends the stream: buffered elements are still delivered, then next()
//   answers none. `finish(error)` makes next() throw the error once after the
//   buffer, and answer none after that. Later yields are terminated.
// - Dropping the last `StreamWriter` finishes the stream; dropping the last
//   `AsyncStream` handle discards the buffer and terminates the producer's yields.
// - `next()` waits when the buffer is empty; when the awaiting task is cancelled it
//   throws TaskCancelled and the stream stays usable. Several concurrent next()
//   calls are served in the order they began to wait.
// - `tryNext()` takes the oldest buffered element without suspending (no coroutine
//   frame: a reader that finds the buffer filled pays no step per element); none
//   when the buffer is empty. It never answers the end or throws the finish error:
//   those stay for next(), after the buffer as always. It cannot overtake a waiting
//   next(), as elements are buffered only while nobody waits. It does not look at
//   cancellation: a cancelled reader notices it at its next next() that waits.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/continuation.hpp"

namespace velthor::platform::async {

class StreamBuffering {
public:
    enum class Kind { unbounded, keepingOldest, keepingNewest };

    static StreamBuffering unbounded() noexcept { return {Kind::unbounded, 0}; }
    static StreamBuffering keepingOldest(std::size_t limit) noexcept { return {Kind::keepingOldest, limit}; }
    static StreamBuffering keepingNewest(std::size_t limit) noexcept { return {Kind::keepingNewest, limit}; }

    Kind kind() const noexcept { return kind_; }
    std::size_t limit() const noexcept { return limit_; }

private:
    StreamBuffering(Kind kind, std::size_t limit) noexcept : kind_(kind), limit_(limit) {}
    Kind kind_;
    std::size_t limit_;
};

enum class YieldResult { enqueued, dropped, terminated };

namespace detail {

template <class T>
class StreamState {
public:
    explicit StreamState(StreamBuffering buffering) : buffering_(buffering) {}

    YieldResult yield(T& value) {
        std::lock_guard lock(mutex_);
        if (finished_ || readerGone_) {
            return YieldResult::terminated;
        }
        // Hand over to the longest waiting consumer; one that was cancelled
        // meanwhile refuses the value, which then goes to the next or the buffer.
        while (!waiters_.empty()) {
            auto first = waiters_.begin();
            Continuation<std::optional<T>> waiter = std::move(first->second);
            waiters_.erase(first);
            std::optional<T> offered(std::move(value));
            if (waiter.tryResume(offered)) {
                return YieldResult::enqueued;
            }
            value = std::move(*offered);
        }
        const std::size_t limit = buffering_.limit();
        switch (buffering_.kind()) {
            case StreamBuffering::Kind::unbounded:
                break;
            case StreamBuffering::Kind::keepingOldest:
                if (buffer_.size() >= limit) {
                    return YieldResult::dropped;
                }
                break;
            case StreamBuffering::Kind::keepingNewest:
                if (limit == 0) {
                    return YieldResult::dropped;
                }
                if (buffer_.size() >= limit) {
                    buffer_.pop_front();
                    buffer_.push_back(std::move(value));
                    return YieldResult::dropped;
                }
                break;
        }
        buffer_.push_back(std::move(value));
        return YieldResult::enqueued;
    }

    void finish(std::exception_ptr error) {
        std::map<std::uint64_t, Continuation<std::optional<T>>> waiters;
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return;
            }
            finished_ = true;
            failure_ = std::move(error);
            waiters.swap(waiters_);
        }
        // Waiters exist only while the buffer is empty: woken without an element,
        // each polls again and finds the end (the first one also the error).
        for (auto& entry : waiters) {
            std::optional<T> none;
            entry.second.tryResume(none);
        }
    }

    void readerGone() {
        std::deque<T> dropped;
        std::lock_guard lock(mutex_);
        readerGone_ = true;
        dropped.swap(buffer_);
    }

    // An element, or the end (with the error, handed out once), or neither.
    struct Poll {
        std::optional<T> value;
        bool ended = false;
        std::exception_ptr failure;
    };
    Poll poll() {
        std::lock_guard lock(mutex_);
        Poll result;
        if (!buffer_.empty()) {
            result.value.emplace(std::move(buffer_.front()));
            buffer_.pop_front();
        } else if (finished_) {
            result.ended = true;
            result.failure = std::exchange(failure_, nullptr);
        }
        return result;
    }
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        if (buffer_.empty()) {
            return std::nullopt;
        }
        std::optional<T> value(std::move(buffer_.front()));
        buffer_.pop_front();
        return value;
    }
    std::uint64_t wait(Continuation<std::optional<T>> waiter) {
        {
            std::lock_guard lock(mutex_);
            if (buffer_.empty() && !finished_) {
                const auto id = nextWaiter_++;
                waiters_.emplace(id, std::move(waiter));
                return id;
            }
        }
        // Something arrived between poll() and now: let the waiter poll again.
        std::optional<T> none;
        waiter.tryResume(none);
        return 0;
    }
    void dropWaiter(std::uint64_t id) {
        Continuation<std::optional<T>> removed;
        std::lock_guard lock(mutex_);
        if (auto found = waiters_.find(id); found != waiters_.end()) {
            removed = std::move(found->second);
            waiters_.erase(found);
        }
    }
    std::size_t bufferedCount() const {
        std::lock_guard lock(mutex_);
        return buffer_.size();
    }

private:
    mutable std::mutex mutex_;
    StreamBuffering buffering_;
    std::deque<T> buffer_;
    bool finished_ = false;
    bool readerGone_ = false;
    std::exception_ptr failure_;
    std::uint64_t nextWaiter_ = 1;
    std::map<std::uint64_t, Continuation<std::optional<T>>> waiters_;
};

// Finishes (writer) or closes (reader) the stream when the last handle goes away.
template <class T>
struct StreamEnd {
    StreamEnd(std::shared_ptr<StreamState<T>> s, bool writer) : state(std::move(s)), isWriter(writer) {}
    StreamEnd(const StreamEnd&) = delete;
    StreamEnd& operator=(const StreamEnd&) = delete;
    ~StreamEnd() {
        if (isWriter) {
            state->finish(nullptr);
        } else {
            state->readerGone();
        }
    }
    std::shared_ptr<StreamState<T>> state;
    bool isWriter;
};

}  // namespace detail

template <class T>
class AsyncStream {
public:
    // The next element; none once the stream has finished and its buffer is empty.
    asio::awaitable<std::optional<T>> next() const;
    // The oldest buffered element, else none (also at the end: see next()).
    std::optional<T> tryNext() const { return end_->state->take(); }
    std::size_t bufferedCount() const { return end_->state->bufferedCount(); }

    // Use makeStream().
    explicit AsyncStream(std::shared_ptr<detail::StreamState<T>> state)
        : end_(std::make_shared<detail::StreamEnd<T>>(std::move(state), false)) {}

private:
    std::shared_ptr<detail::StreamEnd<T>> end_;
};

template <class T>
class StreamWriter {
public:
    YieldResult yield(T value) const { return end_->state->yield(value); }
    void finish() const { end_->state->finish(nullptr); }
    void finish(std::exception_ptr error) const { end_->state->finish(std::move(error)); }

    // Use makeStream().
    explicit StreamWriter(std::shared_ptr<detail::StreamState<T>> state)
        : end_(std::make_shared<detail::StreamEnd<T>>(std::move(state), true)) {}

private:
    std::shared_ptr<detail::StreamEnd<T>> end_;
};

template <class T>
struct StreamPair {
    AsyncStream<T> stream;
    StreamWriter<T> writer;
};

template <class T>
auto makeStream(StreamBuffering buffering = StreamBuffering::unbounded()) {
    auto state = std::make_shared<detail::StreamState<T>>(buffering);
    return StreamPair<T>{AsyncStream<T>(state), StreamWriter<T>(state)};
}

template <class T>
asio::awaitable<std::optional<T>> AsyncStream<T>::next() const {
    auto state = end_->state;
    for (;;) {
        auto polled = state->poll();
        if (polled.value) {
            co_return std::move(polled.value);
        }
        if (polled.ended) {
            if (polled.failure) {
                std::rethrow_exception(polled.failure);
            }
            co_return std::nullopt;
        }
        std::uint64_t waiter = 0;
        auto handed = co_await withCancellableContinuation<std::optional<T>>(
            [&](Continuation<std::optional<T>> resume) { waiter = state->wait(std::move(resume)); },
            [&] { state->dropWaiter(waiter); });
        if (handed) {
            co_return handed;
        }
        // Woken without an element (the stream finished, or something arrived
        // while registering): look again.
    }
}

}  // namespace velthor::platform::async
