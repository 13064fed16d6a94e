/*
 * Carries one request from standard input to the core and its reply to standard output.
 * runRequesterProgram prepares the process and supplies the real connection; runRequester then
 * reads, admits, performs and writes in that order, so a refused request never reaches the core.
 * Each step reports trouble by throwing, and a single catch turns the exception into one error
 * word and exit status 1. Passing the streams and the perform function in lets the same path run
 * without a core.
 */
#include "requester/requester_main.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <variant>

#include "protocol/headless_process.hpp"
#include "protocol/mac_core_connection.hpp"
#include "protocol/realm_request.hpp"
#include "protocol/request_domain.hpp"
#include "protocol/ssh_request.hpp"
#include "platform/failure.hpp"
#include "platform/ipc/client.hpp"
#include "platform/runtime_dir.hpp"

namespace velthor::requester {
namespace {

using protocol::MacCoreIPCErrorCode;

std::string_view wordOf(MacCoreIPCErrorCode code) noexcept {
    switch (code) {
        case MacCoreIPCErrorCode::unavailable: return "unavailable";
        case MacCoreIPCErrorCode::unauthorized: return "unauthorized";
        case MacCoreIPCErrorCode::invalidRequest: return "invalid";
        case MacCoreIPCErrorCode::deadline: return "deadline";
    }
    // Reached only by a value outside the enumeration, which the switch does not rule out.
    return "unavailable";
}

// Writes every byte, going on after interruptions; false on a write error.
bool writeAll(int fd, base::ByteView bytes) noexcept {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may take only part of the bytes, so each round continues after those already
        // accepted.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// The result of writing the line is dropped on purpose: with standard error gone there is nowhere
// left to report, and status 1 still tells the caller.
int fail(const RequesterStreams& streams, const std::exception_ptr& error) noexcept {
    const std::string line = "velthor-error: " + std::string(errorWord(error)) + "\n";
    (void)writeAll(streams.error, base::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    return 1;
}

}  // namespace

base::Bytes readRequest(int fd) {
    base::Bytes request;
    std::uint8_t chunk[readChunkBytes];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) protocol::throwMacCoreIPCError(MacCoreIPCErrorCode::unavailable);
        if (n == 0) return request;
        request.insert(request.end(), chunk, chunk + n);
        // Checked after each chunk, so at most 16,384 + 4,096 = 20,480 bytes are ever held.
        // Exactly 16,384 bytes are still accepted.
        if (request.size() > maximumRequestBytes) protocol::throwMacCoreIPCError(MacCoreIPCErrorCode::invalidRequest);
    }
}

void admitRequest(base::ByteView request) {
    const std::string domain = protocol::decodeRequestDomain(request);
    // Refusal is the default: a domain that matches neither branch leaves this false and its
    // operation is never decoded.
    bool allowed = false;
    if (domain == protocol::MacRealmRequest::realmDomain) {
        // The whole request is decoded, not just the operation's name. A malformed one throws here
        // and so ends as "unavailable" and not as "unauthorized".
        const auto operation = protocol::MacRealmRequest::decode(request).operation;
        allowed = std::holds_alternative<protocol::realm_operation::Access>(operation) ||
                  std::holds_alternative<protocol::realm_operation::EnrollApprover>(operation);
    } else if (domain == "ssh") {
        allowed = std::holds_alternative<protocol::ssh_operation::Prepare>(protocol::MacSSHCoreRequest::decode(request).operation);
    }
    if (!allowed) protocol::throwMacCoreIPCError(MacCoreIPCErrorCode::unauthorized);
}

std::string_view errorWord(const std::exception_ptr& error) noexcept {
    if (const auto code = platform::codeOf<protocol::MacCoreIPCError>(error)) {
        return wordOf(*code);
    }
    if (const auto* reply = platform::failureAs<platform::ipc::RemoteError>(error)) {
        const auto& wire = reply->error();
        // The range is checked before the cast, so a code such as 7 or -1 from the core falls
        // through to "unavailable". The same number in another error domain means something else
        // and is not translated.
        if (wire.domain == protocol::MacCoreIdentity::errorDomain && wire.code >= 0 && wire.code <= 3) {
            return wordOf(static_cast<MacCoreIPCErrorCode>(wire.code));
        }
    }
    return "unavailable";
}

int runRequester(const RequesterStreams& streams, const PerformRequest& perform) {
    try {
        base::Bytes request = readRequest(streams.input);
        admitRequest(request);
        // The bytes are moved out, so `request` must not be used after this call.
        const base::Bytes reply = perform(std::move(request), coreTimeout);
        if (!writeAll(streams.output, reply)) protocol::throwMacCoreIPCError(MacCoreIPCErrorCode::unavailable);
        return 0;
    } catch (...) {
        // Catching everything also covers exceptions not derived from std::exception; errorWord
        // gives those "unavailable".
        return fail(streams, std::current_exception());
    }
}

int runRequesterProgram() {
    const RequesterStreams streams;
    try {
        // Comes before any input is read, so request bytes are never in memory while core dumps
        // are still possible.
        protocol::MacHeadlessProcess::disableCoreDumps();
        // A closed standard output is a write error, not a signal.
        if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) protocol::throwMacCoreIPCError(MacCoreIPCErrorCode::unavailable);
    } catch (...) {
        return fail(streams, std::current_exception());
    }
    const PerformRequest perform = [](base::Bytes request, std::chrono::seconds timeout) {
        // Resolved inside the call, so a failure here is caught by runRequester like any other,
        // and only an admitted request gets this far.
        const auto directory = platform::runtimeDirectoryPath(platform::UserDirectories::fromProcess());
        return protocol::MacCoreConnection::performBlocking(std::move(request), timeout, protocol::MacCoreClientRole::requester,
                                                       directory);
    };
    return runRequester(streams, perform);
}

}  // namespace velthor::requester
