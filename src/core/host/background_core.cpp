/*
 * Connects the core's sockets to the domain services and runs the realm side's start as a
 * coroutine. A request passes from the listener through routeHeld and routeCoreRequest to one
 * handler, while finalisations and push statuses flow out through one shared EventPublisher. The
 * callbacks and the start task hold shared pointers or copies instead of the host, so they don't
 * depend on its lifetime. Shutdown has two halves: stop() asks everything to end and stopped()
 * waits until it has.
 */
#include "core/host/background_core.hpp"

#include <stdexcept>
#include <utility>

#include "protocol/realm_request.hpp"
#include "protocol/request_domain.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "platform/ipc/unix_socket.hpp"

namespace velthor::core::host {
namespace {

using protocol::MacCoreClientRole;
using protocol::MacCoreIdentity::eventsServiceIdentifier;

// The result points into the given handlers, so it is valid only as long as they are; null means
// an unknown domain.
const protocol::MacCoreRequestHandler* handlerFor(const CoreDomainHandlers& handlers, const std::string& domain) {
    if (domain == "realm") return &handlers.realm;
    if (domain == "ssh") return &handlers.ssh;
    if (domain == "token") return &handlers.token;
    return nullptr;
}

// Runs before the host is built, so an empty std::function is reported by name at the start
// instead of throwing std::bad_function_call on its first use. The inherited sockets are not
// checked, because an empty map is a valid choice.
void requireMembers(const MacBackgroundCore::Dependencies& d) {
    const auto require = [](bool present, const char* name) {
        if (!present) throw std::invalid_argument(std::string("MacBackgroundCore: missing ") + name);
    };
    require(static_cast<bool>(d.handlers.realm), "handlers.realm");
    require(static_cast<bool>(d.handlers.ssh), "handlers.ssh");
    require(static_cast<bool>(d.handlers.token), "handlers.token");
    require(d.policy != nullptr, "policy");
    require(!d.runtimeDirectory.empty(), "runtimeDirectory");
    require(d.notifications != nullptr, "notifications");
    require(static_cast<bool>(d.startReplyRecovery), "startReplyRecovery");
    require(static_cast<bool>(d.refreshPush), "refreshPush");
    require(static_cast<bool>(d.pushStatuses), "pushStatuses");
}

// The events socket: the service manager's when it handed one over, else ours.
platform::FileDescriptor eventsSocket(MacBackgroundCore::Dependencies& d) {
    const auto handed = d.inherited.find(std::string(eventsServiceIdentifier));
    if (handed != d.inherited.end()) {
        platform::FileDescriptor socket = std::move(handed->second);
        // start() later moves this map to the listener, so the entry must go, or the listener
        // would be handed a moved-from descriptor under the events name.
        d.inherited.erase(handed);
        return socket;
    }
    return platform::ipc::bindServiceSocket(d.runtimeDirectory, eventsServiceIdentifier);
}

// One step of the realm side's start; its failure is logged and the next step runs.
asio::awaitable<void> runStep(const platform::Logger& logger, const char* what,
                              const std::function<asio::awaitable<void>()>& step) {
    // co_await is not allowed inside a catch handler, so the exception is carried out of it and
    // examined below.
    std::exception_ptr error;
    try {
        co_await step();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Only the core's own stop ends the start; a step that ended with a
        // cancellation of its own is that step's failure.
        co_await platform::rethrowIfOwnCancellation(error);
        platform::logUnexpected(logger, what, error);
    }
}

// The realm side's start, after the sockets listen. Holds copies of what it
// uses, never the host.
asio::awaitable<void> serveRealmSide(std::function<asio::awaitable<void>()> startReplyRecovery,
                                     std::function<asio::awaitable<void>()> refreshPush,
                                     std::function<asio::awaitable<void>(std::function<void()>)> pushStatuses,
                                     std::shared_ptr<platform::ipc::EventPublisher> events,
                                     platform::Logger logger) {
    co_await runStep(logger, "reply recovery", startReplyRecovery);
    co_await runStep(logger, "push refresh", refreshPush);
    // The closure captures by reference and its coroutine reads those captures while it runs, so
    // it needs a name that lives until runStep has finished. The inner callback holds its own copy
    // of events, since pushStatuses receives it by value and may keep it.
    const std::function<asio::awaitable<void>()> statuses = [&]() -> asio::awaitable<void> {
        std::function<void()> onStatus = [events] {
            events->publish(protocol::MacRealmRequest::pushStatusChanged);
        };
        co_await pushStatuses(std::move(onStatus));
    };
    co_await runStep(logger, "push statuses", statuses);
}

}  // namespace

asio::awaitable<base::Bytes> routeCoreRequest(const CoreDomainHandlers& handlers, MacCoreClientRole role,
                                              base::Bytes request) {
    // The domain is decoded into its own string before the request is moved into the handler. The
    // handlers come in by reference and must outlive this coroutine, which is why the listener
    // goes through routeHeld.
    const std::string domain = protocol::decodeRequestDomain(request);
    const protocol::MacCoreRequestHandler* handler = handlerFor(handlers, domain);
    if (handler == nullptr) protocol::throwMacCoreIPCError(protocol::MacCoreIPCErrorCode::invalidRequest);
    co_return co_await (*handler)(role, std::move(request));
}

namespace {
// The listener's handler: the frame keeps the handlers alive for the request.
asio::awaitable<base::Bytes> routeHeld(std::shared_ptr<const CoreDomainHandlers> handlers, MacCoreClientRole role,
                                       base::Bytes request) {
    co_return co_await routeCoreRequest(*handlers, role, std::move(request));
}
}  // namespace

std::unique_ptr<MacBackgroundCore> MacBackgroundCore::start(const asio::any_io_executor& executor,
                                                            Dependencies dependencies) {
    requireMembers(dependencies);
    // The constructor is private, so make_unique can't be used. It also takes or binds the events
    // socket, so a failure there leaves before an observer is registered.
    std::unique_ptr<MacBackgroundCore> host(new MacBackgroundCore(executor, std::move(dependencies)));
    Dependencies& d = host->dependencies_;

    std::shared_ptr<platform::ipc::EventPublisher> events = host->events_;
    // Only the event: the notifications shown for the request are the app's
    // (its D-Bus session), and the app reconciles them when stateChanged arrives.
    host->finalized_ = d.notifications->observe(std::string(runtimeFinalizedNotification),
                                                [events](const std::optional<base::Bytes>&) {
                                                    events->publish(protocol::MacRealmRequest::stateChanged);
                                                });
    // The observer is registered first so that a finalisation caused by the very first request is
    // still published. If this call throws, the host's destructor runs stop() and drops the
    // observer again.
    host->listener_.resume(d.runtimeDirectory, std::move(d.inherited));
    host->work_.spawn(serveRealmSide(d.startReplyRecovery, d.refreshPush, d.pushStatuses, events, d.logger));
    return host;
}

// Members are initialised in the order the class declares them, and the later ones read
// dependencies_, so it must stay first; the parameter is already moved from by then. The services
// are copied into a shared object that the listener's callback holds.
MacBackgroundCore::MacBackgroundCore(const asio::any_io_executor& executor, Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      handlers_(std::make_shared<CoreDomainHandlers>(dependencies_.handlers)),
      listener_(
          executor,
          [handlers = handlers_](MacCoreClientRole role, base::Bytes request) {
              return routeHeld(handlers, role, std::move(request));
          },
          dependencies_.policy, dependencies_.logger),
      events_(std::make_shared<platform::ipc::EventPublisher>(
          executor, dependencies_.policy, std::string(eventsServiceIdentifier), eventsSocket(dependencies_),
          [logger = dependencies_.logger](std::exception_ptr error) {
              platform::logUnexpected(logger, "core events", error);
          })),
      work_(executor, [logger = dependencies_.logger](std::exception_ptr error) {
          platform::logUnexpected(logger, "core host", error);
      }) {}

// Only asks for the end, since a destructor can't await; an owner that needs everything finished
// awaits stopped() first.
MacBackgroundCore::~MacBackgroundCore() { stop(); }

// The observer goes first, so a late finalisation is not published to a publisher that has already
// stopped. An explicit call is followed by another from the destructor, so each step here has to
// bear repetition.
void MacBackgroundCore::stop() {
    finalized_.reset();
    listener_.invalidate();
    events_->stop();
    work_.cancelAll();
}

// Requests no stop itself, so call stop() first, or this waits on a listener that nothing has told
// to end. It uses the members across suspensions, so the host must stay alive until it completes.
asio::awaitable<void> MacBackgroundCore::stopped() {
    co_await listener_.stopped();
    co_await events_->stopped();
    co_await work_.waitAll();
}

}  // namespace velthor::core::host
