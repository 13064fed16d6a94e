/*
 * Builds a task scope on the given executor whose handler logs an exception that reaches it, under
 * the label "completion report", to the core log.
 */
#include "core/approval/completion_reports.hpp"

#include "realm_presentation/core_log.hpp"

namespace velthor::core::approval {

std::shared_ptr<platform::async::TaskScope> makeCompletionReports(const boost::asio::any_io_executor& executor) {
    return std::make_shared<platform::async::TaskScope>(executor, [](std::exception_ptr error) {
        platform::logUnexpected(realm_presentation::coreLog(), "completion report", error);
    });
}

}  // namespace velthor::core::approval
