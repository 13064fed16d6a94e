/*
 * Answers enrollment requests from one client over an inherited stream socket, or does the work of
 * a child mode when the program was started with arguments. A request's bytes are decoded, handed
 * to the coordinator as an operation, and dispatched by request type to the code that talks to
 * `op`; the resulting text travels back as the reply. Failures travel as exceptions until they
 * become a number at the connection's edge. Settings and coordinator are borrowed by reference
 * from the serving function, which blocks until its context has no work left, so they outlive the
 * handlers.
 */
#include "enrollment/enrollment_service.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdlib>
#include <memory>
#include <vector>

#include "enrollment/enrollment_error.hpp"
#include "enrollment/root_item.hpp"
#include "identity/errors.hpp"
#include "identity/keys.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "platform/ipc/server.hpp"
#include "platform/ipc/unix_socket.hpp"
#include "platform/process_hardening.hpp"

namespace velthor::enrollment {
namespace {

using Code = EnrollmentAuthorizationErrorCode;

// The other end of an inherited socketpair: only its creator holds it, so the
// check is that it runs as our user.
class SameUserPolicy final : public platform::ipc::PeerPolicy {
public:
    bool allows(std::string_view, int socket) const override {
        try {
            return platform::ipc::peerCredentials(socket).uid == ::geteuid();
        } catch (const platform::ipc::SocketError&) {
            // Unreadable credentials count as a foreign user, so the peer is refused instead of
            // the exception reaching the server.
            return false;
        }
    }
};

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One overload for each request type, picked by std::visit. The overloads are coroutines that
// reach `settings` through this object, so it has to stay alive until they finish.
struct RequestPerformer {
    const MacEnrollmentSettings& settings;

    asio::awaitable<std::string> operator()(const CheckCLIRequest&) const {
        verifiedCLI(settings.cli);
        co_return std::string();
    }
    asio::awaitable<std::string> operator()(const ListVaultsRequest&) const {
        co_return co_await listCLIVaults(settings.cli, settings.home);
    }
    asio::awaitable<std::string> operator()(const EnrollRealmRequest& request) const {
        // Parsed only to reject a malformed key before `op` is looked up or an item is created.
        try {
            identity::VelthorRootPublicKey device(request.devicePublicKey);
        } catch (const identity::VelthorIdentityError&) {
            throwEnrollmentError(Code::invalidRequest);
        }
        const auto cli = verifiedCLI(settings.cli);
        co_return co_await RealmVaultEnrollment::createOrReuseRootItem(settings, request.vaultID, request.itemTitle,
                                                                       request.canApprove, request.devicePublicKey,
                                                                       boundCLI(cli, settings.home));
    }
    asio::awaitable<std::string> operator()(const EnrollDeviceRequest& request) const {
        co_return co_await issueDeviceThroughCLI(settings, request.devicePublicKey, request.realm, request.origin,
                                                 request.roles, request.vaultID, request.itemTitle);
    }
};

}  // namespace

asio::awaitable<std::string> IssuanceCoordinator::run(Operation operation) {
    // The cancelled check comes first, so a coordinator that was cancelled while busy answers with
    // a cancellation, not with authorizationFailed.
    if (isCancelled_) {
        throw platform::async::TaskCancelled();
    }
    if (operation_) {
        throwEnrollmentError(Code::authorizationFailed);
    }
    auto body = [operation = std::move(operation)]() -> asio::awaitable<std::string> { co_return co_await operation(); };
    operation_ = platform::async::spawn(executor_, std::move(body));
    const auto task = operation_;
    std::exception_ptr failure;
    std::string result;
    try {
        result = co_await task.value();
    } catch (...) {
        // Kept for later, because operation_ must be settled before the error leaves; otherwise
        // the slot would stay taken and the next request would be refused.
        failure = std::current_exception();
    }
    if (!task.isFinished()) {
        // Only the waiter's own cancellation ends the wait early: the service
        // cancels a waiter when the connection has ended, which ends the
        // coordinator too.
        cancel();
    } else if (operation_ == task) {
        operation_ = {};
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

void IssuanceCoordinator::cancel() {
    isCancelled_ = true;
    operation_.cancel();
}

asio::awaitable<std::string> performRequest(const MacEnrollmentSettings& settings, MacEnrollmentRequest request) {
    // Lives in this coroutine's frame, which is why the visit is awaited here and not just
    // returned.
    const RequestPerformer performer{settings};
    co_return co_await std::visit(performer, request);
}

std::int64_t replyCode(const std::exception_ptr& error) noexcept {
    // An enrollment failure keeps its own number, for example wrongRootKey gives 6; busy shares
    // the number that IssuanceCoordinator::run gives for an occupied slot.
    if (const auto code = platform::codeOf<EnrollmentAuthorizationError>(error)) {
        return static_cast<std::int64_t>(*code);
    }
    if (platform::codeOf<platform::ipc::RequestRefused>(error) == platform::ipc::RefusalCode::busy) {
        return static_cast<std::int64_t>(Code::authorizationFailed);
    }
    // Any other refusal, a cancellation, a request or listing that did not decode, anything else.
    return static_cast<std::int64_t>(Code::invalidRequest);
}

namespace MacEnrollmentService {

bool serveConnection(int descriptor, const MacEnrollmentSettings& settings) {
    struct stat info {};
    int type = 0;
    socklen_t length = sizeof type;
    if (::fstat(descriptor, &info) != 0 || !S_ISSOCK(info.st_mode) ||
        ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    asio::io_context context;
    asio::local::stream_protocol::socket socket(context);
    boost::system::error_code error;
    // On success the socket owns the descriptor and closes it; on failure it stays with the
    // caller.
    socket.assign(asio::local::stream_protocol(), descriptor, error);
    if (error) {
        return false;
    }
    // Declared before the server, so it is destroyed after the handler that refers to it.
    IssuanceCoordinator coordinator(context.get_executor());
    platform::ipc::ServerOptions options;
    options.handshake = MacEnrollmentProtocol::handshake();
    options.maximumRequestBytes = MacEnrollmentProtocol::maximumRequestBytes;
    options.failureReply = [](std::string_view, std::exception_ptr failure) {
        return platform::ipc::WireError{std::string(MacEnrollmentProtocol::errorDomain), replyCode(failure)};
    };
    options.serverFailure = [](std::exception_ptr) {};
    auto handler = [&settings, &coordinator](std::string_view, Bytes data) -> asio::awaitable<Bytes> {
        // Decoding comes before the coordinator, so bytes that do not decode fail without taking
        // the slot.
        auto request = std::make_shared<MacEnrollmentRequest>(decodeRequest(data));
        IssuanceCoordinator::Operation operation = [&settings, request]() {
            return performRequest(settings, *request);
        };
        co_return textBytes(co_await coordinator.run(std::move(operation)));
    };
    platform::ipc::SocketServer server(context.get_executor(), std::make_shared<SameUserPolicy>(), std::move(options),
                                       std::move(handler));
    server.serve(std::string(identifier), MacEnrollmentProtocol::maximumReplyBytes, std::move(socket));
    context.run();
    // True means the descriptor was usable, not that a request succeeded.
    return true;
}

void run(int argc, char** argv, const CLILocations& cli) {
    const std::vector<std::string> arguments(argv, argv + argc);
    // An empty argument list counts as child mode too and ends with 5, as in runChildMode.
    const bool childMode = arguments.size() != 1;
    try {
        platform::hardenProcess();
    } catch (const platform::ProcessHardeningError&) {
        std::exit(childMode ? 5 : 1);
    }
    // Yields no status for exactly one argument, the program name; only then is the connection
    // served.
    if (auto status = runChildMode(arguments, STDIN_FILENO, STDOUT_FILENO)) {
        std::exit(*status);
    }
    const bool served =
        serveConnection(MacEnrollmentProtocol::connectionDescriptor, MacEnrollmentSettings::ofProcess(cli));
    std::exit(served ? 0 : 1);
}

}  // namespace MacEnrollmentService

}  // namespace velthor::enrollment
