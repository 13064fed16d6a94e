#pragma once
// Explicit cancellation: a source that cancels once, tokens that observe it, and
// callbacks registered on a token.
//
//   CancellationSource src;             // copies share one state
//   CancellationToken tok = src.token();
//   auto reg = tok.onCancel([] { ... }); // runs exactly once, on the thread that
//                                       // cancels; at once if already cancelled
//   src.cancel();                       // thread safe, idempotent
//
// Dropping (or reset()) of the registration unregisters the callback; if the
// callback is running on another thread at that moment, the drop waits for it to
// finish, so after the drop the callback never runs and no longer runs. A callback
// must not throw (it runs under noexcept, like std::stop_callback which backs it).
//
// Every `Task` owns a source (`Task::cancel()` cancels it) and forwards its
// cancellation to the task's coroutine (see task.hpp). `withCancellation(token, op)`
// runs an awaitable so that a token cancels it.

#include <functional>
#include <memory>
#include <stop_token>

namespace velthor::platform::async {

class CancellationRegistration {
public:
    CancellationRegistration() noexcept = default;
    CancellationRegistration(CancellationRegistration&&) noexcept = default;
    CancellationRegistration& operator=(CancellationRegistration&&) noexcept = default;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration() = default;

    // Unregisters now (same guarantees as the destructor).
    void reset() noexcept { callback_.reset(); }
    bool active() const noexcept { return static_cast<bool>(callback_); }

private:
    friend class CancellationToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit CancellationRegistration(std::unique_ptr<Callback> callback) noexcept
        : callback_(std::move(callback)) {}
    std::unique_ptr<Callback> callback_;
};

class CancellationToken {
public:
    // A token that is never cancelled.
    CancellationToken() noexcept = default;

    bool isCancelled() const noexcept { return token_.stop_requested(); }
    bool canBeCancelled() const noexcept { return token_.stop_possible(); }

    // Registers a callback; see the header comment for the guarantees.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

    // Throws TaskCancelled when cancelled.
    void throwIfCancelled() const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::stop_token token) noexcept : token_(std::move(token)) {}
    std::stop_token token_;
};

class CancellationSource {
public:
    CancellationSource() = default;

    // True when this call cancelled the source, false when it was cancelled before.
    // Runs every registered callback before it returns.
    bool cancel() noexcept { return source_.request_stop(); }
    bool isCancelled() const noexcept { return source_.stop_requested(); }
    CancellationToken token() const noexcept { return CancellationToken(source_.get_token()); }

private:
    std::stop_source source_;
};

}  // namespace velthor::platform::async
