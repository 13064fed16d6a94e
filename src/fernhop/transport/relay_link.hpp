#pragma once
// What the network transport needs of its relay client: the real one is
// DERPTransport (relayLink() adapts it), tests put a scripted relay in its
// place.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "crypto/bytes.hpp"
#include "fernhop/relay/derp_transport.hpp"
#include "platform/async/stream.hpp"

namespace velthor::fernhop {

using base::Bytes;

class RelayLink {
public:
    virtual ~RelayLink() = default;
    virtual boost::asio::awaitable<void> ensureConnected() = 0;
    virtual boost::asio::awaitable<void> send(Bytes packet, Bytes destination) = 0;
    // Final; ends packets() without an error.
    virtual boost::asio::awaitable<void> close() = 0;
    virtual platform::async::AsyncStream<DERPPacket> packets() const = 0;
};

std::shared_ptr<RelayLink> relayLink(std::shared_ptr<DERPTransport> relay);

}  // namespace velthor::fernhop
