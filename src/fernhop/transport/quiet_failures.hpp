#pragma once
// How the network transport's background work treats failures. Nothing here
// fails towards the engine: bad input from the network (disco and STUN that do
// not parse or open, a peer disco key the NaCl box refuses) is dropped without
// a trace, a send whose failure nobody waits for is ignored, and each step of
// the UDP reader, the relay reader and the maintenance loop ends on its own
// failure without ending its loop. Cancellation always passes through.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "crypto/error.hpp"
#include "fernhop/keys/fernhop_crypto.hpp"
#include "fernhop/transport_error.hpp"

namespace velthor::fernhop::detail {

// The value of `operation`, or none when it refuses its input: the disco and
// STUN codecs fail with TransportError, the NaCl box with FernhopCrypto::Error
// for a low-order peer key (an all-zero shared secret), the crypto layer below
// it with CryptoError.
template <class Operation>
auto unlessRefused(Operation&& operation) -> std::optional<std::invoke_result_t<Operation>> {
    try {
        return std::forward<Operation>(operation)();
    } catch (const TransportError&) {
    } catch (const FernhopCrypto::Error&) {
    } catch (const crypto::CryptoError&) {
    }
    return std::nullopt;
}

// Awaits `work` and drops its failure: the transport's own errors (those above)
// quietly, anything else (a relay whose server info is not JSON, ...) logged by
// its type and code under `what`. Only the awaiting task's own cancellation is
// rethrown; a cancellation the work ended with for reasons of its own (a relay
// attempt another waiter cancelled) is dropped as its failure.
boost::asio::awaitable<void> ignoringFailure(boost::asio::awaitable<void> work, std::string_view what);

}  // namespace velthor::fernhop::detail
