#pragma once
// Fernhop engines over the in-memory network in virtual time: one TestLoop
// whose manual clock stands in for the wall, continuous and uptime clocks,
// and a transport maker that joins the fake network under the node's public
// key and remembers every transport it made. Header-only, for tests.

#include <memory>
#include <vector>

#include "fakes/network/fake_network.hpp"
#include "peer-transport/engine/fernhop_configuration.hpp"
#include "peer-transport/keys/fernhop_crypto.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::fernhop::testing {

struct FakeFernhop {
    platform::async::TestLoop loop;
    FakeNetwork network{{.executor = loop.executor(), .clock = loop.clock()}};
    std::vector<std::shared_ptr<FakeNetworkTransport>> transports;

    FernhopServices services() {
        auto make = [this](const SecretBytes& privateKey, const SecretBytes&, std::vector<DERPNode>) {
            auto transport = network.join(FernhopCrypto::x25519PublicKey(privateKey));
            transports.push_back(transport);
            return std::static_pointer_cast<NetworkTransport>(transport);
        };
        return {.executor = loop.executor(),
                .wallClock = &loop.clock(),
                .sleepClock = &loop.clock(),
                .uptimeClock = &loop.clock(),
                .makeTransport = std::move(make)};
    }

    static DERPRegion region() {
        DERPNode node;
        node.name = "1a";
        node.regionID = 901;
        node.hostName = "relay.fernhop.test";
        return DERPRegion{.regionID = 901, .regionCode = "test", .regionName = "Test", .nodes = {node}};
    }

    static FernhopServerConfiguration serverConfiguration() {
        FernhopServerConfiguration configuration;
        configuration.region = region();
        return configuration;
    }

    double seconds() {
        return std::chrono::duration<double>(loop.clock().now().time_since_epoch()).count();
    }
};

}  // namespace velthor::fernhop::testing
