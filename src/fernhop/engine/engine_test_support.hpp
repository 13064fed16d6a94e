#pragma once
// Fernhop engines over the in-memory network in virtual time: one TestLoop
// whose manual clock stands in for the wall, continuous and uptime clocks,
// and a transport maker that joins the fake network under the node's public
// key and remembers every transport it made; the engine's private tables
// for tests; and a server with one connected client. Header-only, for tests.

#include <memory>
#include <vector>

#include "fakes/network/fake_network.hpp"
#include "fernhop/engine/fernhop_client.hpp"
#include "fernhop/engine/fernhop_configuration.hpp"
#include "fernhop/engine/fernhop_engine.hpp"
#include "fernhop/engine/fernhop_server.hpp"
#include "fernhop/keys/fernhop_crypto.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::fernhop::engine {

// The engine's private tables, for tests.
struct FernhopEngineTestAccess {
    static std::map<NodeKeyBytes, FernhopEngine::Peer>& peers(FernhopEngine& engine) { return engine.peers_; }
    static std::size_t admitting(const FernhopEngine& engine) { return engine.admitting_.size(); }
    static std::size_t targets(const FernhopEngine& engine) { return engine.targets_.size(); }
    static std::size_t selectedTCPHandlers(const FernhopEngine& engine) { return engine.selectedTCPHandlers_.size(); }
    // Ends the 1 s timer task: the test runs each step itself.
    static void stopTimer(FernhopEngine& engine) { engine.timer_.cancel(); }
    static bool timerEnded(const FernhopEngine& engine) { return engine.timer_.isFinished(); }
};

}  // namespace velthor::fernhop::engine

namespace velthor::fernhop::engine::testing {

struct FakeFernhop {
    platform::async::TestLoop loop;
    fernhop::testing::FakeNetwork network{{.executor = loop.executor(), .clock = loop.clock()}};
    std::vector<std::shared_ptr<fernhop::testing::FakeNetworkTransport>> transports;

    // wallClock: the engine's wall clock when it is not the loop's (a test
    // that moves one side's wall time alone).
    FernhopServices services(platform::async::Clock* wallClock = nullptr) {
        auto make = [this](const SecretBytes&, ByteView publicKey, const SecretBytes&, std::vector<DERPNode>) {
            auto transport = network.join(Bytes(publicKey.begin(), publicKey.end()));
            transports.push_back(transport);
            return std::static_pointer_cast<NetworkTransport>(transport);
        };
        return {.executor = loop.executor(),
                .wallClock = wallClock != nullptr ? wallClock : &loop.clock(),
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

// A server and one client that has connected to it (admitted, with a
// session on both sides). Both close at the end.
struct ConnectedFernhop {
    FakeFernhop fernhop;
    std::shared_ptr<FernhopServer> server;
    std::shared_ptr<FernhopEngine> serverEngine;
    std::shared_ptr<FernhopClient> client;

    explicit ConnectedFernhop(FernhopServerConfiguration configuration = FakeFernhop::serverConfiguration(),
                              platform::async::Clock* serverWallClock = nullptr) {
        server = FernhopServer::make(std::move(configuration), fernhop.services(serverWallClock));
        fernhop.loop.run(server->start());
        serverEngine = fernhop.loop.run(server->engine());
        auto connecting = platform::async::spawn(
            fernhop.loop.executor(),
            FernhopClient::connect(fernhop.loop.run(server->address()), FernhopClientConfiguration{},
                                   fernhop.services()));
        client = fernhop.loop.finish(connecting);
        fernhop.loop.runUntilIdle();
    }
    ~ConnectedFernhop() {
        fernhop.loop.run(client->close());
        fernhop.loop.run(server->close());
        fernhop.loop.runUntilIdle();
    }
    ConnectedFernhop(const ConnectedFernhop&) = delete;
    ConnectedFernhop& operator=(const ConnectedFernhop&) = delete;

    // A second client of the same server, connected; the caller closes it.
    std::shared_ptr<FernhopClient> connectAnotherClient() {
        auto connecting = platform::async::spawn(
            fernhop.loop.executor(),
            FernhopClient::connect(fernhop.loop.run(server->address()), FernhopClientConfiguration{},
                                   fernhop.services()));
        return fernhop.loop.finish(connecting);
    }

    FernhopEngine& clientEngine() { return *client->engine(); }
    // The server's record of the client, and the client's of the server.
    FernhopEngine::Peer& clientRecord() {
        return FernhopEngineTestAccess::peers(*serverEngine).at(client->publicKey().rawValue());
    }
    FernhopEngine::Peer& serverRecord() {
        return FernhopEngineTestAccess::peers(clientEngine()).at(client->serverAddress().serverPublicKey.rawValue());
    }
    bool hasClientRecord() {
        return FernhopEngineTestAccess::peers(*serverEngine).contains(client->publicKey().rawValue());
    }
    TunnelAddress clientAddress() const { return FernhopEngine::tunnelAddress(client->publicKey().bytes()); }
    TunnelAddress serverAddress() const { return client->serverTunnelAddress(); }
};

}  // namespace velthor::fernhop::engine::testing
