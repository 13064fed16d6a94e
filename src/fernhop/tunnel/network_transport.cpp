/*
 * Supplies the fallbacks for a transport with no batching of its own, built on its send().
 */
#include "fernhop/tunnel/network_transport.hpp"

#include "platform/async/errors.hpp"
#include "platform/failure.hpp"

namespace velthor::fernhop {

// Payloads and key are taken by value, so the coroutine frame keeps them alive across each
// suspension.
boost::asio::awaitable<void> NetworkTransport::sendBatch(std::vector<base::Bytes> payloads, base::Bytes to) {
    for (auto& payload : payloads) {
        // A failed payload is lost; the next one is tried.
        co_await platform::failureOf(send(std::move(payload), to));
    }
}

std::size_t NetworkTransport::sendBatchInPlace(const std::vector<base::Bytes>&, const base::Bytes&) {
    return 0;
}

std::optional<base::Bytes> NetworkTransport::keptDiscoPublicKey() const {
    return std::nullopt;
}

}  // namespace velthor::fernhop
