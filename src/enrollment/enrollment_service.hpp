#pragma once
// The service side of enrollment: the program entry with its modes, the
// service that answers one client over the inherited connection, and the
// coordinator that runs one operation at a time on it.
//
// Replies (enrollment_protocol.hpp): the result text on success; the raw value
// of an EnrollmentAuthorizationError; 5 (invalidRequest) for any other failure
// (a cancellation, a request or `op` listing that does not decode); 3
// (authorizationFailed) for a request that arrives while another one runs.
// When the connection ends, the running operation is cancelled (its `op` child
// stopped and reaped) and the service process ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "enrollment/enrollment_protocol.hpp"
#include "enrollment/issuance.hpp"
#include "platform/async/task.hpp"

namespace velthor::enrollment {

// One operation at a time. Used from the one thread of the service's context.
class IssuanceCoordinator {
public:
    using Operation = std::function<asio::awaitable<std::string>()>;

    explicit IssuanceCoordinator(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // A cancellation error once cancel() was called; authorizationFailed while
    // another operation runs; otherwise the operation's result, run as a task
    // of its own that cancel() cancels. A waiter that is cancelled before the
    // operation ends cancels the coordinator (the connection is gone).
    asio::awaitable<std::string> run(Operation operation);
    // For good: cancels the running operation and refuses every later one.
    void cancel();

    bool isCancelled() const noexcept { return isCancelled_; }
    bool isRunning() const noexcept { return static_cast<bool>(operation_); }

private:
    asio::any_io_executor executor_;
    platform::async::Task<std::string> operation_;
    bool isCancelled_ = false;
};

// The operation a request stands for, on `settings`.
asio::awaitable<std::string> performRequest(const MacEnrollmentSettings& settings, MacEnrollmentRequest request);

// The reply code of a failure: the raw value of an enrollment failure, else 5.
std::int64_t replyCode(const std::exception_ptr& error) noexcept;

namespace MacEnrollmentService {

inline constexpr std::string_view identifier = MacEnrollmentProtocol::identifier;

// Serves the connection on `descriptor` (a connected Unix stream socket whose
// peer has our uid) until it ends. Returns false without serving when the
// descriptor is no such socket.
bool serveConnection(int descriptor, const MacEnrollmentSettings& settings);

// The program: hardens the process (no core files, not dumpable), then runs a
// child mode with standard input and output, or, with no argument, serves the
// connection on descriptor 3; exits with the mode's status (service mode: 0,
// or 1 without a usable connection). `cli` says where `op` may be found.
[[noreturn]] void run(int argc, char** argv, const CLILocations& cli = {});

}  // namespace MacEnrollmentService

}  // namespace velthor::enrollment
