/*
 * Turns an errno into the TimerFailure message and sorts caught failures into cancellations and
 * all others.
 */
#include "platform/async/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <string>

namespace velthor::platform::async {

TimerFailure::TimerFailure(int code)
    : AsyncError("The system timer could not be set (errno " + std::to_string(code) + ")."), code_(code) {}

bool isCancellation(const std::exception_ptr& error) noexcept {
    if (!error) {
        return false;
    }
    try {
        // The type behind an exception_ptr shows only by rethrowing; the final catch-all keeps it
        // from leaving this noexcept function.
        std::rethrow_exception(error);
    } catch (const TaskCancelled&) {
        return true;
    } catch (const boost::system::system_error& failure) {
        return failure.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace velthor::platform::async
