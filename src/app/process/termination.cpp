/*
 * Carries termination signals from a handler to the event loop through a pipe. The constructor
 * publishes the write end in a process-wide atomic before it installs the handlers, the handler
 * writes to it, and take reads the other end. The same atomic is the guard against a second live
 * instance, with -1 meaning that none is installed.
 */
#include "app/process/termination.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace velthor::app::process {
namespace {

constexpr std::array<int, 3> kTerminationSignals{SIGTERM, SIGINT, SIGHUP};

std::atomic<int> gWriteDescriptor{-1};
std::array<struct sigaction, 3> gPrevious{};

extern "C" void onTerminationSignal(int signal) {
    // write may change errno, and the interrupted code may be about to read its own value.
    const int savedErrno = errno;
    const int fd = gWriteDescriptor.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] auto written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

TerminationSignals::TerminationSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw TerminationError(TerminationErrorCode::io, "could not create the termination pipe", errno);
    // The members own both ends before anything below can throw, so a failed constructor still
    // closes them.
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    int expected = -1;
    // A failed exchange leaves the live instance's descriptor in place, and the destructor does
    // not run for the object that throws.
    if (!gWriteDescriptor.compare_exchange_strong(expected, write_.get()))
        throw TerminationError(TerminationErrorCode::alreadyInstalled, "termination signals are already installed");
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kTerminationSignals.size(); ++i) {
        if (::sigaction(kTerminationSignals[i], &action, &gPrevious[i]) != 0) {
            // Saved before the rollback, whose calls may overwrite errno. A failure at i = 2 puts
            // back handlers 0 and 1.
            const int error = errno;
            for (std::size_t j = 0; j < i; ++j) ::sigaction(kTerminationSignals[j], &gPrevious[j], nullptr);
            gWriteDescriptor.store(-1);
            throw TerminationError(TerminationErrorCode::io, "could not install a termination handler", error);
        }
    }
}

TerminationSignals::~TerminationSignals() {
    // The handlers go first and the descriptor second; the members close the pipe only after this
    // body.
    for (std::size_t i = 0; i < kTerminationSignals.size(); ++i)
        ::sigaction(kTerminationSignals[i], &gPrevious[i], nullptr);
    gWriteDescriptor.store(-1);
}

std::optional<int> TerminationSignals::take() {
    unsigned char byte = 0;
    for (;;) {
        const auto got = ::read(read_.get(), &byte, 1);
        if (got == 1) return static_cast<int>(byte);
        if (got < 0 && errno == EINTR) continue;
        // An empty pipe gives EAGAIN rather than blocking, so the caller can repeat take until it
        // answers nothing.
        return std::nullopt;
    }
}

}  // namespace velthor::app::process
