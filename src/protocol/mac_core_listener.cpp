/*
 * Connects the generic socket server to the core's handler. The constructor gives the server
 * callbacks that turn a failure into a log line and a wire error, log unexpected errors, and pass
 * a request to the handler with its role. bundlePeerPolicy builds the table of programs admitted
 * to each service, for use as the constructor's policy; the sockets are opened later, by resume.
 * Both walk the same role array, so they cover the same roles.
 */
#include "protocol/mac_core_listener.hpp"

#include <array>
#include <string_view>
#include <vector>

#include <filesystem>
#include <optional>

#include "platform/async/errors.hpp"
#include "platform/bundle.hpp"
#include "platform/failure.hpp"
#include "platform/ipc/unix_socket.hpp"

namespace velthor::protocol {
namespace {

// A role missing here would get neither a peer program nor a socket. Too few entries still
// compile, with the gap filled by the enumerator of value 0.
constexpr std::array<MacCoreClientRole, 4> listeningOrder{
    MacCoreClientRole::ui, MacCoreClientRole::sshAgent, MacCoreClientRole::requester,
    MacCoreClientRole::notificationService};

// The core error for a failure: the server's refusals become their core error, the
// rest stays as it is.
std::exception_ptr asCoreFailure(const std::exception_ptr& error) {
    if (const auto* refusal = platform::failureAs<platform::ipc::RequestRefused>(error)) {
        return std::make_exception_ptr(macCoreError(*refusal));
    }
    return error;
}

std::string failureCode(const std::exception_ptr& error) {
    if (const auto code = platform::codeOf<MacCoreIPCError>(error)) {
        return "code=" + std::to_string(static_cast<std::int64_t>(*code));
    }
    if (const auto code = platform::codeOf<schema::RealmEnrollmentFailureError>(error)) {
        return "code=" + std::to_string(*code);
    }
    return "failure=" + platform::describeFailure(error);
}

// The demo approver of the bundle's settings: a relative path that stays
// inside the bundle; missing or unreadable settings: none.
std::optional<std::filesystem::path> demoApprover(const platform::Bundle& bundle) {
    std::optional<std::string> value;
    try {
        value = bundle.info().string(kInfoDemoApproverKey);
    } catch (const platform::BundleError&) {
        return std::nullopt;
    }
    if (!value || value->empty()) return std::nullopt;
    // Normalizing first folds inner ".." parts, so testing the first part is enough: "a/../../b"
    // becomes "../b" and is refused, "a/../b" becomes "b" and is kept.
    const std::filesystem::path relative = std::filesystem::path(*value).lexically_normal();
    // The empty test comes before the last one because an empty path has no first part to
    // dereference. An absolute path is refused because joining it to the root would discard the
    // root.
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
    return bundle.root() / relative;
}

}  // namespace

MacCoreIPCError macCoreError(const platform::ipc::RequestRefused& refusal) noexcept {
    return MacCoreIPCError(refusal.code() == platform::ipc::RefusalCode::unauthorized
                               ? MacCoreIPCErrorCode::unauthorized
                               : MacCoreIPCErrorCode::invalidRequest);
}

std::shared_ptr<const platform::ipc::PeerPolicy> bundlePeerPolicy(const platform::Bundle& bundle) {
    std::map<std::string, std::vector<std::filesystem::path>, std::less<>> executables;
    for (MacCoreClientRole role : listeningOrder) {
        executables[std::string(MacCoreIdentity::serviceFor(role))] = {
            bundle.executable(MacCoreIdentity::peerExecutable(role))};
    }
    // Subscribers to the core's events are checked as the ui role.
    const std::string ui(MacCoreIdentity::serviceFor(MacCoreClientRole::ui));
    // This copies the list as it stands, which is why an approver found below is added to both
    // entries.
    executables[std::string(MacCoreIdentity::eventsServiceIdentifier)] = executables[ui];
    if (const auto approver = demoApprover(bundle)) {
        executables[ui].push_back(*approver);
        executables[std::string(MacCoreIdentity::eventsServiceIdentifier)].push_back(*approver);
    }
    return std::make_shared<platform::ipc::ExecutablePeerPolicy>(std::move(executables));
}

MacCoreListener::MacCoreListener(asio::any_io_executor executor, MacCoreRequestHandler handler,
                                 std::shared_ptr<const platform::ipc::PeerPolicy> policy, platform::Logger logger)
    : server_(
          executor, std::move(policy),
          platform::ipc::ServerOptions{
              MacCoreIdentity::handshake(),
              MacCoreIdentity::maximumMessageBytes,
              [logger](std::string_view service, std::exception_ptr error) noexcept {
                  const auto role = MacCoreIdentity::roleForService(service);
                  // Converted before the log line is built, so a refused handshake is logged as
                  // code=1, although wireError then gives the peer the general code 0.
                  std::exception_ptr failure = asCoreFailure(error);
                  if (!platform::async::isCancellation(failure)) {
                      logger.error("VelthorCoreRequest failed role=" +
                                   std::string(role ? rawValue(*role) : std::string_view("unknown")) + " " +
                                   failureCode(failure));
                  }
                  return wireError(failure);
              },
              [logger](std::exception_ptr error) noexcept {
                  platform::logUnexpected(logger, "core listener", error);
              }},
          [handler = std::move(handler)](std::string_view service, Bytes request) -> asio::awaitable<Bytes> {
              // Only the four services are ever listened on.
              const MacCoreClientRole role = MacCoreIdentity::roleForService(service).value();
              // The handler lives in the lambda object, not in the coroutine frame, so that object
              // must outlast the call. The awaitable is awaited as an rvalue because it cannot be
              // copied.
              auto call = handler(role, std::move(request));
              co_return co_await std::move(call);
          }) {}

void MacCoreListener::resume(const std::filesystem::path& runtimeDirectory,
                             std::map<std::string, platform::FileDescriptor> inherited) {
    std::vector<platform::ipc::ServiceSocket> sockets;
    for (MacCoreClientRole role : listeningOrder) {
        const std::string name(MacCoreIdentity::serviceFor(role));
        auto handed = inherited.find(name);
        // A handed-over socket is moved out of the map; entries under other names are ignored.
        platform::FileDescriptor socket = handed != inherited.end()
                                              ? std::move(handed->second)
                                              : platform::ipc::bindServiceSocket(runtimeDirectory, name);
        sockets.push_back({name, std::move(socket), MacCoreIdentity::maximumReplyBytes(role)});
    }
    // Listening starts after the last socket is ready, so a bind that throws for the third role
    // leaves none of the four listening.
    for (auto& socket : sockets) {
        server_.listen(std::move(socket));
    }
}

}  // namespace velthor::protocol
