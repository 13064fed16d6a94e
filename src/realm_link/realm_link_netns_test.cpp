// One realm envelope from a sending link to a receiving link over the real
// network transport and the loopback relay, in a network namespace of its
// own: through the relay (no STUN, so no direct path can be found), and over
// the direct UDP path (the client waits until the path is verified before
// it opens the connection, and the path is still verified after the
// message). Waits are bounded generously; no result depends
// on how fast anything is.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "fakes/broker/drive.hpp"
#include "fakes/relay/fake_relay.hpp"
#include "fakes/relay/network_namespace.hpp"
#include "fernhop/engine/fernhop_client.hpp"
#include "fernhop/engine/system_services.hpp"
#include "realm_link/realm_fernhop_client.hpp"

namespace velthor::realm_link {
namespace {
namespace realm_link_netns_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::async::spawn;
using velthor::testing::FakeRelay;
using velthor::testing::FakeRelayOptions;

Bytes sealedEnvelope() {
    Bytes message(1500);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 13 + 1);
    message[0] = 3;
    return message;
}

struct Receiver {
    asio::io_context io;
    std::unique_ptr<FakeRelay> relay;
    fernhop::engine::FernhopServices services;
    std::shared_ptr<RealmFernhopClient> link;
    std::vector<Bytes> received;
    std::string address;

    explicit Receiver(bool stun) {
        FakeRelayOptions options;
        if (!stun) options.stunAddress = "";
        relay = std::make_unique<FakeRelay>(options);
        services = fernhop::engine::systemFernhopServices(
            io.get_executor(), {.relayTrust = fernhop::DERPTrust::testAnchors(relay->certificateAuthorityPEM())});
        link = RealmFernhopClient::make({.services = services, .region = relay->regionJSON().get<fernhop::DERPRegion>()});
        auto handler = [this](Bytes message) -> asio::awaitable<void> {
            received.push_back(std::move(message));
            co_return;
        };
        auto starting = spawn(io.get_executor(), link->start(std::move(handler)));
        address = velthor::testing::finishTask(io, starting);
    }
    ~Receiver() {
        auto closing = spawn(io.get_executor(), link->close());
        velthor::testing::finishTask(io, closing);
    }
};

TEST(RealmLinkNamespace, EnvelopeTravelsThroughTheRelay) {
    VELTHOR_IN_NETWORK_NAMESPACE();
    Receiver receiver(false);
    auto sender = RealmFernhopClient::make({.services = receiver.services, .region = std::nullopt});
    auto sending = spawn(receiver.io.get_executor(), sender->send(sealedEnvelope(), receiver.address));
    velthor::testing::finishTask(receiver.io, sending, 60s);
    ASSERT_TRUE(velthor::testing::runUntil(receiver.io, [&] { return !receiver.received.empty(); }, 30s));
    EXPECT_EQ(receiver.received.front(), sealedEnvelope());
    EXPECT_GT(receiver.relay->counters().packetsForwarded, 6u) << "admission, handshake and TCP went by the relay";
    auto closing = spawn(receiver.io.get_executor(), sender->close());
    velthor::testing::finishTask(receiver.io, closing);
}

TEST(RealmLinkNamespace, EnvelopeTravelsOverTheDirectPath) {
    VELTHOR_IN_NETWORK_NAMESPACE();
    Receiver receiver(true);
    auto connecting = spawn(receiver.io.get_executor(),
                            fernhop::engine::FernhopClient::connect(std::string_view(receiver.address), {}, receiver.services));
    auto client = velthor::testing::finishTask(receiver.io, connecting, 60s);
    ASSERT_TRUE(velthor::testing::runUntil(receiver.io, [&] { return client->directEndpoint().has_value(); }, 30s));
    EXPECT_TRUE(client->directEndpoint()->starts_with("127.0.0.1:")) << *client->directEndpoint();

    auto deliver = [client]() -> asio::awaitable<void> {
        fernhop::FernhopConnection connection = co_await client->connect(RealmFernhopClient::kPort);
        co_await connection.write(sealedEnvelope());
        co_await connection.closeWrite();
        co_await connection.close();
    };
    auto sending = spawn(receiver.io.get_executor(), std::move(deliver));
    velthor::testing::finishTask(receiver.io, sending, 30s);
    ASSERT_TRUE(velthor::testing::runUntil(receiver.io, [&] { return !receiver.received.empty(); }, 30s));
    EXPECT_EQ(receiver.received.front(), sealedEnvelope());
    // Verified before and after: the transport sends every payload of at
    // most 2,048 bytes over that path meanwhile.
    EXPECT_TRUE(client->directEndpoint().has_value());
    // The server probed the client's source when the client's first ping
    // came (the client has no endpoint of its own to give before that), so
    // its half of the connection took the direct path too, without waiting
    // for a later sweep.
    auto asking = spawn(receiver.io.get_executor(), receiver.link->server()->directEndpoint(client->publicKey()));
    const auto back = velthor::testing::finishTask(receiver.io, asking);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->starts_with("127.0.0.1:")) << *back;
    auto closing = spawn(receiver.io.get_executor(), client->close());
    velthor::testing::finishTask(receiver.io, closing);
}

}  // namespace realm_link_netns_test
}  // namespace
}  // namespace velthor::realm_link
