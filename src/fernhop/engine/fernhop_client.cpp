// The client API: the connect race against connectTimeout, and TCP and UDP
// to the server's tunnel address.

#include "fernhop/engine/fernhop_client.hpp"

#include <cmath>

#include "fernhop/engine/fernhop_engine.hpp"
#include "fernhop/fernhop_error.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"

namespace velthor::fernhop::engine {

namespace asio = boost::asio;
namespace async = platform::async;

namespace {

constexpr double kMaximumSleepSeconds = 9.223372036854775807e9;  // 2^63 ns
constexpr double kUDPIdleTime = 120;

}  // namespace

asio::awaitable<std::shared_ptr<FernhopClient>> FernhopClient::connect(FernhopAddress address,
                                                                       Configuration configuration,
                                                                       FernhopServices services) {
    const double timeout = configuration.connectTimeout;
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with 0 and negative values; isfinite then refuses infinity.
    if (!(timeout > 0) || !std::isfinite(timeout)) throw FernhopError(FernhopErrorCode::timedOut);
    auto& clock = *services.sleepClock;
    const auto limit = std::chrono::duration_cast<async::Clock::Duration>(
        std::chrono::duration<double>(std::min(timeout, kMaximumSleepSeconds)));
    // A callable, so the engine start begins only under the deadline. It copies services because
    // services.executor is still read below, and it is mutable so that it can move its captures
    // out, which makes it good for one call.
    auto start = [address = std::move(address), configuration = std::move(configuration),
                  services]() mutable {
        return FernhopEngine::startClient(std::move(address), std::move(configuration), std::move(services));
    };
    try {
        co_return co_await async::withDeadline(services.executor, clock, clock.now() + limit, std::move(start));
    } catch (const async::DeadlineExceeded&) {
        // Only the expired deadline is translated; any other failure of the start reaches the
        // caller unchanged.
        throw FernhopError(FernhopErrorCode::timedOut);
    }
}

asio::awaitable<std::shared_ptr<FernhopClient>> FernhopClient::connect(std::string_view address,
                                                                       Configuration configuration,
                                                                       FernhopServices services) {
    // Runs when the awaitable is first resumed, not at the call, so the viewed text must live
    // until then.
    FernhopAddress parsed = FernhopAddress::parse(address);
    co_return co_await connect(std::move(parsed), std::move(configuration), std::move(services));
}

FernhopClient::FernhopClient(std::shared_ptr<FernhopEngine> engine, FernhopAddress serverAddress,
                             NodePublicKey publicKey)
    : engine_(std::move(engine)), serverAddress_(std::move(serverAddress)), publicKey_(publicKey) {}

TunnelAddress FernhopClient::serverTunnelAddress() const noexcept {
    return FernhopEngine::tunnelAddress(serverAddress_.serverPublicKey.bytes());
}

asio::awaitable<FernhopConnection> FernhopClient::connect(std::uint16_t port) const {
    return connect(serverTunnelAddress(), port);
}

asio::awaitable<FernhopConnection> FernhopClient::connect(TunnelAddress address, std::uint16_t port) const {
    // The coroutine's own reference keeps the engine alive while it is suspended, even if the
    // client is destroyed meanwhile.
    auto engine = engine_;
    // The closed check and the fetch of the stack form one step in the engine's isolation, so a
    // close there cannot fall between them.
    auto take = [&engine]() -> std::shared_ptr<IPStack> {
        if (engine->isClosed()) throw FernhopError(FernhopErrorCode::closed);
        return engine->stack();
    };
    auto stack = co_await engine->isolated(std::move(take));
    // The closure owns its stack reference and a copy of the address. It returns the awaitable
    // without awaiting it, leaving onActor to run the connect on the stack's actor rather than the
    // engine's.
    auto open = [stack, peer = Bytes(address.begin(), address.end()), port]() { return stack->connect(peer, port); };
    co_return co_await stack->onActor(std::move(open));
}

asio::awaitable<FernhopUDPConnection> FernhopClient::openUDP(std::uint16_t port) const {
    return openUDP(serverTunnelAddress(), port);
}

asio::awaitable<FernhopUDPConnection> FernhopClient::openUDP(TunnelAddress address, std::uint16_t port) const {
    auto engine = engine_;
    // The 0 is the local port, which requests a fresh one. The remote address and port are not
    // passed to the engine; they go only into the connection built around the socket.
    FernhopUDPSocket socket = co_await engine->openUDP(0, kUDPIdleTime);
    co_return FernhopUDPConnection(Bytes(address.begin(), address.end()), port, std::move(socket));
}

asio::awaitable<void> FernhopClient::close() const {
    auto engine = engine_;
    co_await engine->close();
}

std::optional<std::string> FernhopClient::directEndpoint() const {
    // Asks the transport directly, without a hop through the engine's isolation, so the caller
    // need not await.
    return engine_->network()->directEndpoint(serverAddress_.serverPublicKey.bytes());
}

void FernhopClient::resetPaths() const { engine_->network()->resetPaths(); }

}  // namespace velthor::fernhop::engine
