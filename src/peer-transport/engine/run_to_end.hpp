#pragma once
// Close paths that must finish even when the calling task was cancelled: the
// operation runs as a task of its own, and the caller waits for its end
// whatever the outcome (its failure is dropped), ignoring its own
// cancellation. Our primitives fail at once in a cancelled task, so cleanup
// after a cancellation (closing an engine, aborting a connection) goes
// through here.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velthor::fernhop {

boost::asio::awaitable<void> runToEnd(boost::asio::any_io_executor executor,
                                      boost::asio::awaitable<void> operation);

}  // namespace velthor::fernhop
