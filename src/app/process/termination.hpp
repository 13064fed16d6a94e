#pragma once
// SIGTERM, SIGINT and SIGHUP turned into readable bytes: the handler writes the
// signal number (one byte) to a non-blocking pipe and does nothing else, so the
// app's event loop ends the app through its ordinary termination path.
//
// One TerminationSignals may be installed at a time (a second install throws
// TerminationError(alreadyInstalled)). Destroying it puts the previous
// handlers back, then closes the pipe. A burst of signals that fills the pipe
// loses the extra bytes, not the first one.

#include <optional>

#include "platform/error.hpp"
#include "platform/file_descriptor.hpp"

namespace velthor::app::process {

enum class TerminationErrorCode {
    io,                // pipe(2) or sigaction(2) failed; systemError() holds errno
    alreadyInstalled,  // another TerminationSignals is live
};

class TerminationError : public platform::PlatformError<TerminationErrorCode> {
public:
    using PlatformError::PlatformError;
};

class TerminationSignals {
public:
    TerminationSignals();
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Becomes readable when a signal arrived (watch it with the event loop).
    int readDescriptor() const noexcept { return read_.get(); }
    // The next signal number received, nothing when none is waiting.
    std::optional<int> take();

private:
    platform::FileDescriptor read_;
    platform::FileDescriptor write_;
};

}  // namespace velthor::app::process
