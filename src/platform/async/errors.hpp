#pragma once
// Failures of the concurrency runtime. Each is its own type so callers tell them
// apart with `catch` or `isCancellation`, never by message text.
//
//   TaskCancelled          the awaiting task was cancelled (or a cancelled task was
//                          asked for its value).
//   DeadlineExceeded       `withDeadline` / `withTimeout`: the deadline came first.
//   ContinuationAbandoned  every handle of an unresumed `Continuation` was destroyed,
//                          so nobody can resume it any more.
//   TimerFailure           the kernel refused the timer of a system clock's sleep
//                          (timerfd_create / timerfd_settime / the wait failed); it
//                          carries the errno. A sleep that cannot be timed fails with
//                          it, and so does `withDeadline` whose deadline cannot be
//                          watched: it is never reported as DeadlineExceeded nor as
//                          the raced operation's own outcome.

#include <exception>
#include <stdexcept>

namespace velthor::platform::async {

// Common base, so code that only logs "the runtime failed" can catch one type.
class AsyncError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TaskCancelled final : public AsyncError {
public:
    TaskCancelled() : AsyncError("The task was cancelled.") {}
};

class DeadlineExceeded final : public AsyncError {
public:
    DeadlineExceeded() : AsyncError("The operation did not finish before its deadline.") {}
};

class ContinuationAbandoned final : public AsyncError {
public:
    ContinuationAbandoned() : AsyncError("The continuation was dropped without being resumed.") {}
};

class TimerFailure final : public AsyncError {
public:
    // `code` is the errno value of the failing call.
    explicit TimerFailure(int code);
    int code() const noexcept { return code_; }

private:
    int code_;
};

// True for `TaskCancelled` and for Asio's `operation_aborted`, which Asio's own
// operations (sockets, timers) report when the task awaiting them is cancelled.
bool isCancellation(const std::exception_ptr& error) noexcept;

}  // namespace velthor::platform::async
