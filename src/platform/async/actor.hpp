#pragma once
// Actors: objects whose state is touched only on their own strand.
//
//   class Counter : public Actor {
//   public:
//       explicit Counter(const asio::any_io_executor& ex) : Actor(ex) {}
//       asio::awaitable<int> bump() {
//           return onActor([this]() -> asio::awaitable<int> {
//               ++value_;                              // on the strand
//               co_await clock_.sleepFor(1s);          // other calls may run here
//               co_return value_;                      // read state again after a wait
//           });
//       }
//       asio::awaitable<int> read() const {
//           return isolated([this] { return value_; }); // one step, cannot suspend
//       }
//   };
//
// - `onActor(body)` runs an awaitable body on the actor's strand and returns its
//   outcome to the caller's executor. Like a Swift actor the actor is reentrant:
//   at every co_await inside the body, other calls to the actor may run, so the
//   body reads its state again after each suspension.
// - `isolated(stretch)` runs a plain callable on the strand. It cannot suspend, so
//   it is atomic with respect to every other call of the actor.
// - A caller already on the strand runs the body or stretch in place (no hop).
// - The caller's cancellation reaches the body (it is part of the caller's task);
//   a caller that is cancelled already runs the body cancelled from its first
//   step, in place or on the strand alike.
// - The caller keeps the actor alive until the call returns; tasks that outlive a
//   call hold the actor weakly (spawnWeak) and run isolated to it by being spawned
//   on `strand()`.
//
// Cost (bench/async_bench): an `onActor` hop from another strand costs about
// 2 us, some six times a raw strand post (a child coroutine, its cancellation
// forwarding and the way back); an `isolated` stretch, posted to the strand as a
// plain handler that resumes the caller, about 0.8 us. Per-packet and per-frame
// paths therefore run on strand-bound objects with plain handlers; actors carry
// control flow (sessions, configuration, state changes), never the data path. A
// caller already on the strand pays no hop.
// Build cost: the body or stretch is type-erased at the boundary
// (detail::ErasedBody, detail::ErasedCall), so each hop is compiled once per
// result type, not once per lambda.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/continuation.hpp"
#include "platform/async/task.hpp"

namespace velthor::platform::async {

class Actor {
public:
    // A strand, held as the executor that tasks are spawned on.
    using Strand = asio::any_io_executor;

    // `executor` is the shared executor (an io_context's); the actor makes its own
    // strand on it (detail::newStrand).
    explicit Actor(const asio::any_io_executor& executor) : strand_(detail::newStrand(executor)) {}

    // The actor's strand: spawn tasks here to make them isolated to the actor.
    const Strand& strand() const noexcept { return strand_; }
    bool isCurrent() const noexcept { return detail::runningInThisThread(strand_); }

    // Runs `body` (a callable returning asio::awaitable<T>) on the strand.
    template <detail::Body F>
    auto onActor(F body) const -> asio::awaitable<detail::BodyResult<F>> {
        using T = detail::BodyResult<F>;
        return hop<T>(detail::ErasedBody<T>(std::move(body)));
    }

    template <class T>
    asio::awaitable<T> onActor(asio::awaitable<T> body) const {
        return onActor(detail::asBody(std::move(body)));
    }

    // Runs the synchronous `stretch` on the strand and returns its result.
    template <class F>
    auto isolated(F stretch) const -> asio::awaitable<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        return stretchHop<R>(detail::ErasedCall<R>(std::move(stretch)));
    }

private:
    // A stretch cannot suspend, so it needs no coroutine of its own on the strand:
    // it is posted there as a plain handler that resumes the caller with its
    // result or error. It always runs to its end and its outcome always comes
    // back, whatever the caller's cancellation (nothing in it can notice one).
    template <class R>
    asio::awaitable<R> stretchHop(detail::ErasedCall<R> stretch) const {
        if (isCurrent()) {
            co_return stretch();
        }
        auto post = [this, &stretch](Continuation<R> done) {
            asio::post(strand_, [stretch = std::move(stretch), done = std::move(done)]() mutable {
                std::optional<detail::Stored<R>> value;
                std::exception_ptr error;
                detail::callCapturing<R>(stretch, value, error);
                if (error) {
                    done.resumeThrowing(std::move(error));
                } else {
                    done.tryResume(*value);
                }
            });
        };
        co_return co_await withContinuation<R>(std::move(post));
    }

    // The hop itself, one instantiation per result type: in place when the caller
    // is already on the strand, else a child run on the strand.
    template <class T>
    asio::awaitable<T> hop(detail::ErasedBody<T> body) const {
        if (isCurrent()) {
            co_return co_await body(CancellationToken());
        }
        co_return co_await detail::runChild<T>(strand_, std::move(body));
    }

private:
    Strand strand_;
};

}  // namespace velthor::platform::async
