#include "fernhop/engine/system_services.hpp"

#include "fernhop/transport/fernhop_network_transport.hpp"

namespace velthor::fernhop::engine {

namespace {

platform::async::WallClock& wallClock() {
    static platform::async::WallClock clock;
    return clock;
}
platform::async::ContinuousClock& continuousClock() {
    static platform::async::ContinuousClock clock;
    return clock;
}
platform::async::UptimeClock& uptimeClock() {
    static platform::async::UptimeClock clock;
    return clock;
}

}  // namespace

FernhopServices systemFernhopServices(boost::asio::any_io_executor executor, SystemServicesOptions options) {
    auto make = [executor, trust = options.relayTrust](const SecretBytes& privateKey, ByteView publicKey,
                                                       const SecretBytes& discoKey, std::vector<DERPNode> relayNodes) {
        FernhopNetworkTransport::Dependencies dependencies;
        dependencies.executor = executor;
        // Time stamps on the wall clock; the relay client's limits, watchdog,
        // back-off and token waits and the maintenance sleep on the continuous
        // clock, so that a step of the wall clock moves none of them.
        dependencies.clock = &wallClock();
        dependencies.sleepClock = &continuousClock();
        dependencies.relayDependencies.trust = trust;
        return std::static_pointer_cast<NetworkTransport>(FernhopNetworkTransport::make(
            privateKey.clone(), Bytes(publicKey.begin(), publicKey.end()), discoKey.clone(), std::move(relayNodes),
            std::move(dependencies)));
    };
    return {.executor = executor,
            .wallClock = &wallClock(),
            .sleepClock = &continuousClock(),
            .uptimeClock = &uptimeClock(),
            .makeTransport = std::move(make),
            .relayMap = {.http = options.http, .wallClock = &wallClock()},
            .latencyProbe = {}};
}

}  // namespace velthor::fernhop::engine
