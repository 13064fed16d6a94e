#pragma once
// Close paths that must finish even when the calling task was cancelled: the
// operation runs as a task of its own, and the caller waits for its end
// whatever the outcome (its failure is dropped), ignoring its own
// cancellation. Our primitives fail at once in a cancelled task, so cleanup
// after a cancellation (closing an engine, aborting a connection) goes
// through here.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/async/task.hpp"

namespace velthor::fernhop::engine {

boost::asio::awaitable<void> runToEnd(boost::asio::any_io_executor executor,
                                      boost::asio::awaitable<void> operation);

// Waits for the end of a task that is already running (started when the
// close was called, so that a caller cancelled before its first step still
// gets the close), ignoring the waiter's own cancellation.
boost::asio::awaitable<void> awaitEnd(platform::async::Task<void> task);

}  // namespace velthor::fernhop::engine
