#pragma once
// FernhopServer: the serving side, an actor. It starts one server engine on
// demand (start, or the first listen), publishes its address, hands out TCP
// listeners and UDP listeners on its own tunnel address, looks up and drops
// peers, and closes the engine for good in close().
//
// Concurrent starts fail fast (alreadyStarted) instead of queueing; the
// engine start runs in a task of its own so that the actor stays free. Every
// start builds a fresh engine and, without configured keys, a fresh identity.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fernhop/address/fernhop_address.hpp"
#include "fernhop/engine/fernhop_configuration.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/task.hpp"

namespace velthor::fernhop::engine {

class FernhopEngine;

class FernhopServer final : public platform::async::Actor, public std::enable_shared_from_this<FernhopServer> {
public:
    using Configuration = FernhopServerConfiguration;

    static std::shared_ptr<FernhopServer> make(Configuration configuration, FernhopServices services);

    // closed after close(); alreadyStarted while running or starting;
    // invalidAddress "UDP idle timeout must be positive"; the engine
    // start's failure (the server stays startable). A close during the
    // start cancels it (or closes the engine it built: closed).
    boost::asio::awaitable<void> start();
    // notStarted without an engine.
    boost::asio::awaitable<FernhopAddress> address();
    boost::asio::awaitable<NodePublicKey> publicKey();
    // Start first when needed.
    boost::asio::awaitable<FernhopListener> listen(std::uint16_t port);
    boost::asio::awaitable<FernhopUDPListener> listenUDP(std::uint16_t port);
    boost::asio::awaitable<std::optional<NodePublicKey>> peerKey(const FernhopConnection& connection);
    boost::asio::awaitable<std::optional<NodePublicKey>> peerKey(const FernhopUDPConnection& connection);
    boost::asio::awaitable<std::optional<NodePublicKey>> peerKey(TunnelAddress address);
    boost::asio::awaitable<std::optional<std::string>> directEndpoint(NodePublicKey key);
    boost::asio::awaitable<void> resetPaths();
    boost::asio::awaitable<void> disconnect(NodePublicKey key);
    // Never fails; repeatable. Runs to its end even when the caller is
    // cancelled (the caller still waits for that end).
    boost::asio::awaitable<void> close();

    // The running engine (tests, benchmarks).
    boost::asio::awaitable<std::shared_ptr<FernhopEngine>> engine();

private:
    FernhopServer(Configuration configuration, FernhopServices services);
    boost::asio::awaitable<void> startOnActor();
    boost::asio::awaitable<std::shared_ptr<FernhopEngine>> runningEngine();
    boost::asio::awaitable<void> closeOnActor();

    Configuration configuration_;
    FernhopServices services_;
    std::shared_ptr<FernhopEngine> engine_;
    bool starting_ = false;
    platform::async::Task<std::shared_ptr<FernhopEngine>> startup_;
    bool closed_ = false;
    std::vector<FernhopUDPListener> udpListeners_;
};

}  // namespace velthor::fernhop::engine
