#include "fernhop/tunnel/network_transport.hpp"

#include "platform/async/errors.hpp"
#include "platform/failure.hpp"

namespace velthor::fernhop {

boost::asio::awaitable<void> NetworkTransport::sendBatch(std::vector<base::Bytes> payloads, base::Bytes to) {
    for (auto& payload : payloads) {
        try {
            co_await send(std::move(payload), to);
        } catch (const std::exception&) {
            platform::rethrowIfCancellation();
            // This payload is lost; the next one is tried.
        }
    }
}

std::size_t NetworkTransport::sendBatchInPlace(const std::vector<base::Bytes>&, const base::Bytes&) {
    return 0;
}

std::optional<base::Bytes> NetworkTransport::keptDiscoPublicKey() const {
    return std::nullopt;
}

}  // namespace velthor::fernhop
