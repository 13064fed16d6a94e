// The server API: start on demand, address and key, listeners, peer lookups
// and removal, and close.

#include "fernhop/engine/fernhop_server.hpp"

#include "fernhop/engine/fernhop_engine.hpp"
#include "fernhop/engine/run_to_end.hpp"
#include "fernhop/fernhop_error.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/detach.hpp"
#include "fernhop/fernhop_log.hpp"
#include "platform/failure.hpp"

namespace velthor::fernhop::engine {

namespace asio = boost::asio;
namespace async = platform::async;

// Keeps at most one engine and passes the API's calls on to it. State changes run on the actor: a
// start builds the engine in a task of its own and stores it in engine_ when that task ends, and
// the listen calls start one if none is there. Lookups copy the engine pointer on the strand, then
// await the engine. Other calls can run at every co_await, so starting_ and closed_ carry the
// state across suspensions; closed_ is never cleared, so no start succeeds after a close.
std::shared_ptr<FernhopServer> FernhopServer::make(Configuration configuration, FernhopServices services) {
    return std::shared_ptr<FernhopServer>(new FernhopServer(std::move(configuration), std::move(services)));
}

FernhopServer::FernhopServer(Configuration configuration, FernhopServices services)
    : Actor(services.executor), configuration_(std::move(configuration)), services_(std::move(services)) {}

asio::awaitable<void> FernhopServer::start() {
    return onActor([this] { return startOnActor(); });
}

asio::awaitable<void> FernhopServer::startOnActor() {
    if (closed_) throw FernhopError(FernhopErrorCode::closed);
    if (engine_ || starting_) throw FernhopError(FernhopErrorCode::alreadyStarted);
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(configuration_.udpIdleTimeout > 0)) {
        throw FernhopError(FernhopErrorCode::invalidAddress, "UDP idle timeout must be positive");
    }
    // Set before the first suspension, so a start that arrives while this one waits gets
    // alreadyStarted.
    starting_ = true;
    // Captures copies: a failed start leaves configuration_ and services_ intact for the next one.
    auto start = [configuration = configuration_, services = services_]() mutable {
        return FernhopEngine::startServer(std::move(configuration), std::move(services));
    };
    auto task = async::spawn(services_.executor, std::move(start));
    // Shared with closeOnActor(), which cancels the start through it.
    startup_ = task;
    std::shared_ptr<FernhopEngine> engine;
    std::exception_ptr failure;
    try {
        engine = co_await task.value();
    } catch (...) {
        // The caller was cancelled (or the start task was): the start goes too.
        if (platform::isCancellation(std::current_exception())) task.cancel();
        // Kept for later because a catch block cannot co_await, and the cleanup below has to.
        failure = std::current_exception();
    }
    starting_ = false;
    startup_ = {};
    if (failure) {
        // A start that finished regardless leaves no engine running.
        if (task.isFinished()) {
            // The wait can fail although the task produced an engine; nobody else holds that
            // engine, so it is closed here before the failure goes on.
            try {
                auto late = task.result();
                if (late) co_await late->close();
            } catch (const std::exception&) {
            }
        }
        std::rethrow_exception(failure);
    }
    // A close during the wait found engine_ still empty, so closing the new engine falls to this
    // start.
    if (closed_) {
        co_await engine->close();
        throw FernhopError(FernhopErrorCode::closed);
    }
    engine_ = std::move(engine);
}

asio::awaitable<std::shared_ptr<FernhopEngine>> FernhopServer::runningEngine() {
    return isolated([this]() -> std::shared_ptr<FernhopEngine> {
        if (!engine_) throw FernhopError(FernhopErrorCode::notStarted);
        return engine_;
    });
}

asio::awaitable<std::shared_ptr<FernhopEngine>> FernhopServer::engine() { return runningEngine(); }

asio::awaitable<FernhopAddress> FernhopServer::address() {
    auto engine = co_await runningEngine();
    co_return engine->address();
}

asio::awaitable<NodePublicKey> FernhopServer::publicKey() {
    auto engine = co_await runningEngine();
    co_return engine->publicKey();
}

asio::awaitable<FernhopListener> FernhopServer::listen(std::uint16_t port) {
    return onActor([this, port]() -> asio::awaitable<FernhopListener> {
        // engine_ stays empty while a start is under way, so a second listen in that time fails
        // with alreadyStarted instead of waiting.
        if (!engine_) co_await startOnActor();
        if (!engine_) throw FernhopError(FernhopErrorCode::notStarted);
        // The local copy keeps the engine alive across the await, even if closeOnActor() empties
        // engine_ meanwhile.
        auto engine = engine_;
        co_return co_await engine->listen(port);
    });
}

asio::awaitable<FernhopUDPListener> FernhopServer::listenUDP(std::uint16_t port) {
    return onActor([this, port]() -> asio::awaitable<FernhopUDPListener> {
        if (!engine_) co_await startOnActor();
        if (!engine_) throw FernhopError(FernhopErrorCode::notStarted);
        auto engine = engine_;
        // The socket gets no idle timeout; the configured one goes to the hub, which handles the
        // flows.
        FernhopUDPSocket socket = co_await engine->openUDP(port, std::nullopt);
        auto hub = UDPFlowHub::make(socket, configuration_.udpIdleTimeout,
                                    {.executor = services_.executor,
                                     .wallClock = *services_.wallClock,
                                     .monotonicClock = *services_.sleepClock});
        FernhopUDPListener listener(socket.port(), hub);
        auto startHub = [hub] { return hub->start(); };
        async::detach(services_.executor, fernhopLog(), "udp hub start", std::move(startHub));
        // Remembered so that disconnect() and closeOnActor() can reach the hub.
        udpListeners_.push_back(listener);
        co_return listener;
    });
}

asio::awaitable<std::optional<NodePublicKey>> FernhopServer::peerKey(const FernhopConnection& connection) {
    return peerKey(connection.remoteAddress());
}

asio::awaitable<std::optional<NodePublicKey>> FernhopServer::peerKey(const FernhopUDPConnection& connection) {
    TunnelAddress address{};
    const auto& remote = connection.remoteAddress();
    // Copied only when the lengths match, so a longer remote address cannot overrun the fixed
    // array.
    if (remote.size() == address.size()) std::copy(remote.begin(), remote.end(), address.begin());
    return peerKey(address);
}

asio::awaitable<std::optional<NodePublicKey>> FernhopServer::peerKey(TunnelAddress address) {
    auto take = [this] { return engine_; };
    auto engine = co_await isolated(std::move(take));
    // Unlike address(), a lookup without an engine yields no key instead of notStarted.
    if (!engine) co_return std::nullopt;
    co_return co_await engine->lookupPeerKey(address);
}

asio::awaitable<std::optional<std::string>> FernhopServer::directEndpoint(NodePublicKey key) {
    auto engine = co_await runningEngine();
    co_return engine->network()->directEndpoint(key.bytes());
}

asio::awaitable<void> FernhopServer::resetPaths() {
    auto take = [this] { return engine_; };
    auto engine = co_await isolated(std::move(take));
    if (engine) engine->network()->resetPaths();
}

asio::awaitable<void> FernhopServer::disconnect(NodePublicKey key) {
    return onActor([this, key]() -> asio::awaitable<void> {
        if (auto engine = engine_) co_await engine->removePeer(key);
        // The hubs are asked by tunnel address, which is derived from the key, so flows are closed
        // even when no engine runs.
        const TunnelAddress address = FernhopEngine::tunnelAddress(key.bytes());
        // A copy, because listenUDP() may append to udpListeners_ while closeFlows() is awaited,
        // which would invalidate the iteration.
        const auto listeners = udpListeners_;
        for (const auto& listener : listeners) {
            Bytes peer(address.begin(), address.end());
            co_await listener.hub()->closeFlows(std::move(peer));
        }
    });
}

asio::awaitable<void> FernhopServer::close() {
    // A task of its own on the strand, started at the call: the shutdown
    // completes even when the caller is cancelled, before its first step or
    // at any wait inside.
    auto self = shared_from_this();
    auto body = [self] { return self->closeOnActor(); };
    return awaitEnd(async::spawn(strand(), std::move(body)));
}

asio::awaitable<void> FernhopServer::closeOnActor() {
    // Set before any suspension, so a start that resumes later sees it and closes its engine.
    closed_ = true;
    if (startup_) {
        // A copy, since startOnActor() resets startup_ while this waits for the task's end.
        auto startup = startup_;
        startup.cancel();
        co_await startup.finished();
    }
    // Taken out before the first hub is awaited: a second close finds an empty list, and the loop
    // runs over a vector nobody else changes.
    auto listeners = std::move(udpListeners_);
    udpListeners_.clear();
    // Hubs go before the engine, whose sockets they use.
    for (const auto& listener : listeners) co_await listener.hub()->close();
    if (auto engine = std::move(engine_)) {
        engine_.reset();
        co_await engine->close();
    }
}

}  // namespace velthor::fernhop::engine
