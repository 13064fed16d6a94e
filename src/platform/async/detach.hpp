#pragma once
// Detached tasks: the named way to start a task whose handle nobody keeps.
//
//   detach(executor, log, "hub start", [hub] { return hub->start(); });
//
// `spawn` answers a handle that must be kept (it is [[nodiscard]]): work with an
// owner lives in that owner's TaskScope, which cancels it and waits for it at
// shutdown. What is left for `detach` is a short step that must run whatever
// becomes of its starter (a close that outlives its owner, a kick of another
// actor's own loop). Its failure is logged through the failure policy: a
// cancellation without a line, anything else as unexpected, by type and code.
// `what` must outlive the task (normally a literal); the logger is copied.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/async/task.hpp"
#include "platform/failure.hpp"
#include "platform/logger.hpp"

namespace velthor::platform::async {

template <detail::Body F>
void detach(const asio::any_io_executor& executor, Logger logger, std::string_view what, F body) {
    auto logged = [logger = std::move(logger), what, body = std::move(body)](
                      CancellationToken token) mutable -> asio::awaitable<void> {
        try {
            co_await detail::invokeBody(body, token);
        } catch (...) {
            recoverHere<>(logger, what);
        }
    };
    [[maybe_unused]] const auto detached = spawn(executor, std::move(logged));
}

template <class T>
void detach(const asio::any_io_executor& executor, Logger logger, std::string_view what,
            asio::awaitable<T> operation) {
    detach(executor, std::move(logger), what, detail::asBody(std::move(operation)));
}

// `detach` of a body that holds `owner` only weakly, as spawnWeak's does.
template <class Owner, std::move_constructible F>
void detachWeak(const asio::any_io_executor& executor, Logger logger, std::string_view what,
                std::weak_ptr<Owner> owner, F body) {
    detach(executor, std::move(logger), what, detail::weakBody(std::move(owner), std::move(body)));
}

}  // namespace velthor::platform::async
