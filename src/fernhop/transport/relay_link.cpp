/*
 * Adapts the real relay client to the RelayLink interface by forwarding each call unchanged, so
 * the network transport can work with any implementation of that interface.
 */
#include "fernhop/transport/relay_link.hpp"

#include "fernhop/relay/derp_transport.hpp"

namespace velthor::fernhop {

namespace {

// Holds shared ownership of the client, which therefore lives at least as long as the link.
// Nothing is cached or translated here.
class DERPRelayLink final : public RelayLink {
public:
    explicit DERPRelayLink(std::shared_ptr<DERPTransport> relay) : relay_(std::move(relay)) {}

    boost::asio::awaitable<void> ensureConnected() override { return relay_->ensureConnected(); }
    boost::asio::awaitable<void> send(Bytes packet, Bytes destination) override {
        return relay_->send(std::move(packet), std::move(destination));
    }
    boost::asio::awaitable<void> close() override { return relay_->close(); }
    platform::async::AsyncStream<DERPPacket> packets() const override { return relay_->packets(); }

private:
    std::shared_ptr<DERPTransport> relay_;
};

}  // namespace

std::shared_ptr<RelayLink> relayLink(std::shared_ptr<DERPTransport> relay) {
    return std::make_shared<DERPRelayLink>(std::move(relay));
}

}  // namespace velthor::fernhop
