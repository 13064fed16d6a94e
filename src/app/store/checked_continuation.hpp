#pragma once
// One-shot continuations that report their misuse as issues, for completions
// handed to code that promises to call them exactly once (a decision taken on a
// notification answers through one).
//
//   auto outcome = co_await withCheckedContinuation<Outcome>("submitDecision",
//       [&](CheckedContinuation<Outcome> done) { store.send(Decide{..., done}); });
//
// - resume(value) resumes the waiter the first time (thread safe, from any
//   thread); every later call reports the issue
//   "Continuation 'submitDecision' was resumed more than once" and is ignored.
// - When the last copy is released without a resume, the issue
//   "Continuation 'submitDecision' was released without being resumed" is
//   reported and the waiter fails with ContinuationAbandoned.
// - The waiter ignores its own task's cancellation, as a plain continuation
//   does: the owner promised to answer.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "app/store/issue_reporting.hpp"
#include "platform/async/continuation.hpp"

namespace velthor::app::store {

namespace asio = boost::asio;

namespace detail {
void reportResumedTwice(const std::string& label);
void reportNeverResumed(const std::string& label);
}  // namespace detail

template <class T>
class CheckedContinuation {
public:
    using Value = platform::async::detail::Stored<T>;

    CheckedContinuation(std::string label, platform::async::Continuation<T> inner)
        : state_(std::make_shared<State>(std::move(label), std::move(inner))) {}

    bool resume(Value value) const
        requires(!std::is_void_v<T>)
    {
        if (!state_->claim()) {
            return false;
        }
        return state_->inner.resume(std::move(value));
    }
    bool resume() const
        requires(std::is_void_v<T>)
    {
        if (!state_->claim()) {
            return false;
        }
        return state_->inner.resume();
    }
    bool resumeThrowing(std::exception_ptr error) const {
        if (!state_->claim()) {
            return false;
        }
        return state_->inner.resumeThrowing(std::move(error));
    }
    const std::string& label() const noexcept { return state_->label; }

private:
    struct State {
        State(std::string l, platform::async::Continuation<T> c) : label(std::move(l)), inner(std::move(c)) {}
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() {
            if (!resumed.load()) {
                detail::reportNeverResumed(label);
            }
        }
        bool claim() {
            if (resumed.exchange(true)) {
                detail::reportResumedTwice(label);
                return false;
            }
            return true;
        }
        std::string label;
        platform::async::Continuation<T> inner;
        std::atomic<bool> resumed{false};
    };
    std::shared_ptr<State> state_;
};

// Suspends until the continuation handed to `body` is resumed (see above).
template <class T, class Body>
asio::awaitable<T> withCheckedContinuation(std::string label, Body body) {
    auto start = [label = std::move(label), body = std::move(body)](platform::async::Continuation<T> inner) mutable {
        body(CheckedContinuation<T>(std::move(label), std::move(inner)));
    };
    co_return co_await platform::async::withContinuation<T>(std::move(start));
}

}  // namespace velthor::app::store
