#pragma once
// The home of started completion reports: the broker's retrying POST of a
// completion proof. Nothing waits for a report, so it belongs to a scope that
// outlives the approval client and the requester that start it (the core
// process's), which closing either of them neither cancels nor awaits. The
// scope is cancelled, and awaited, when its owner stops.
//
// reportCompletionOnce (realm_presentation/core_log.hpp) logs a report's
// failure by type and code; the scope's handler logs what would escape it.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "platform/async/task_scope.hpp"

namespace velthor::core::approval {

std::shared_ptr<platform::async::TaskScope> makeCompletionReports(const boost::asio::any_io_executor& executor);

}  // namespace velthor::core::approval
