// Two network transports with the loopback relay and its STUN responder, each
// scenario in a network namespace of its own (made with `unshare -rn`, which
// needs no privilege beyond user namespaces): only the loopback interface
// exists there, so a node's only candidate endpoint is the one STUN reports,
// and nftables rules drop UDP without touching the machine's own traffic.
//
// The test re-runs itself inside the namespace (VELTHOR_NETNS_CHILD set) and
// passes when that run passes. Waits are bounded generously and no result
// depends on how fast anything is.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <atomic>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/random.hpp"
#include "fakes/broker/drive.hpp"
#include "fakes/relay/network_namespace.hpp"
#include "fakes/relay/fake_relay.hpp"
#include "fernhop/keys/nacl_box.hpp"
#include "fernhop/keys/node_keys.hpp"
#include "fernhop/transport/fernhop_network_transport.hpp"
#include "platform/async/errors.hpp"

namespace velthor::fernhop {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using namespace std::chrono_literals;
using velthor::testing::FakeRelay;
using velthor::testing::FakeRelayOptions;

struct Node {
    Bytes key;
    Bytes disco;
    std::shared_ptr<FernhopNetworkTransport> transport;
};

class NamespacePaths : public ::testing::Test {
protected:
    void TearDown() override {
        stop_ = true;
        for (auto& node : nodes_) {
            auto closing = async::spawn(io_.get_executor(), node.transport->close());
            velthor::testing::finishTask(io_, closing);
        }
    }

    void startRelay(bool stun) {
        FakeRelayOptions options;
        if (!stun) options.stunAddress = "";
        relay_ = std::make_unique<FakeRelay>(options);
        trust_ = DERPTrust::testAnchors(relay_->certificateAuthorityPEM());
    }

    Node& addNode() {
        const auto key = NodePrivateKey::generate();
        const auto publicKey = key.publicKey().rawValue();
        FernhopNetworkTransport::Dependencies dependencies;
        dependencies.executor = io_.get_executor();
        dependencies.clock = &clock_;
        dependencies.relayDependencies.trust = trust_;
        Node node;
        node.key.assign(publicKey.begin(), publicKey.end());
        node.disco = key.discoPublicKey();
        std::vector<DERPNode> relayNodes{relay_->nodeJSON(0).get<DERPNode>()};
        node.transport =
            FernhopNetworkTransport::make(key.rawValue().clone(), key.discoPrivateKey(), relayNodes, std::move(dependencies));
        nodes_.push_back(std::move(node));
        return nodes_.back();
    }

    template <class T>
    T finish(asio::awaitable<T> operation) {
        auto task = async::spawn(io_.get_executor(), std::move(operation));
        return velthor::testing::finishTask(io_, task);
    }

    // Two nodes that know each other, started, with a sender from A to B every
    // 250 ms and a reader on B.
    void startPair() {
        Node& a = addNode();
        Node& b = addNode();
        finish(a.transport->addPeer(b.key, b.disco, {}));
        finish(b.transport->addPeer(a.key, a.disco, {}));
        finish(a.transport->start());
        finish(b.transport->start());
        auto send = [this, transport = a.transport, to = b.key]() -> asio::awaitable<void> {
            for (std::uint32_t index = 0; !stop_; ++index) {
                Bytes payload(1200, static_cast<std::uint8_t>(index));
                co_await transport->send(std::move(payload), to);
                ++sent_;
                co_await clock_.sleepFor(250ms);
            }
        };
        (void)async::spawn(io_.get_executor(), std::move(send));
        auto read = [this, transport = b.transport]() -> asio::awaitable<void> {
            while (auto packet = co_await transport->packets().next()) {
                (packet->viaRelay ? viaRelay_ : direct_) += 1;
                if (viaRelay_ + direct_ == 1) firstViaRelay_ = packet->viaRelay;
            }
        };
        (void)async::spawn(io_.get_executor(), std::move(read));
    }
    bool runFor(std::chrono::seconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        return velthor::testing::runUntil(io_, [&] { return std::chrono::steady_clock::now() >= until; }, span + 5s);
    }
    const Node& a() const { return nodes_.at(0); }
    const Node& b() const { return nodes_.at(1); }

    asio::io_context io_;
    async::WallClock clock_;
    std::unique_ptr<FakeRelay> relay_;
    std::shared_ptr<const DERPTrust> trust_;
    std::deque<Node> nodes_;
    std::atomic<bool> stop_{false};
    std::size_t sent_ = 0;
    std::size_t viaRelay_ = 0;
    std::size_t direct_ = 0;
    bool firstViaRelay_ = false;
};

TEST_F(NamespacePaths, PayloadsStartThroughTheRelayAndSwitchToTheDirectPath) {
    VELTHOR_IN_NETWORK_NAMESPACE();
    startRelay(true);
    startPair();
    const bool switched = velthor::testing::runUntil(
        io_, [&] { return direct_ > 0 && a().transport->directEndpoint(b().key).has_value(); }, 30s);
    ASSERT_TRUE(switched) << "relay " << viaRelay_ << ", direct " << direct_;
    EXPECT_TRUE(firstViaRelay_);
    EXPECT_GT(viaRelay_, 0u);
    const auto endpoint = a().transport->directEndpoint(b().key);
    EXPECT_TRUE(endpoint->starts_with("127.0.0.1:")) << *endpoint;
    EXPECT_GT(relay_->counters().stunRequests, 0u);
}

TEST_F(NamespacePaths, WithoutSTUNPayloadsStayOnTheRelay) {
    VELTHOR_IN_NETWORK_NAMESPACE();
    startRelay(false);
    startPair();
    ASSERT_TRUE(runFor(7s));  // past the first probe and invitation rounds
    EXPECT_GT(viaRelay_, 10u);
    EXPECT_EQ(direct_, 0u);
    EXPECT_EQ(a().transport->directEndpoint(b().key), std::nullopt);
    EXPECT_TRUE(a().transport->view().peers.at(b().key).endpoints.empty());
}

TEST_F(NamespacePaths, WithUDPBetweenThemDroppedDeliveryGoesOnThroughTheRelay) {
    VELTHOR_IN_NETWORK_NAMESPACE();
    startRelay(true);
    const std::string stun = std::to_string(relay_->stunPort());
    ASSERT_EQ(velthor::testing::netnsShell("nft add table inet velthor && "
                    "nft add chain inet velthor out '{ type filter hook output priority 0; }' && "
                    "nft add rule inet velthor out udp sport " + stun + " accept && "
                    "nft add rule inet velthor out udp dport " + stun + " accept && "
                    "nft add rule inet velthor out meta l4proto udp drop"),
              0);
    startPair();
    // Only STUN passes (accept rules first: a "!=" pair misbehaves with some
    // kernel and nft combinations). The nodes learn each other's endpoints and
    // ping them in vain; the kernel refuses those sends at once.
    const bool learned = velthor::testing::runUntil(
        io_, [&] { return !b().transport->view().peers.at(a().key).endpoints.empty(); }, 30s);
    ASSERT_TRUE(learned) << "observed by A: " << a().transport->view().observed.size()
                         << ", STUN requests at the relay: " << relay_->counters().stunRequests;
    ASSERT_TRUE(runFor(3s));
    EXPECT_EQ(direct_, 0u);
    EXPECT_EQ(a().transport->directEndpoint(b().key), std::nullopt);
    stop_ = true;  // every payload sent arrives, through the relay
    EXPECT_TRUE(velthor::testing::runUntil(io_, [&] { return viaRelay_ >= sent_; }, 10s));
    EXPECT_EQ(viaRelay_, sent_);
    EXPECT_GT(viaRelay_, 10u);
}

}  // namespace
}  // namespace velthor::fernhop
