#pragma once
// How the client turns a socket, TLS or HTTP parser failure into an
// HTTPErrorCode. Internal to the http module (and its tests).

#include <boost/system/error_code.hpp>

#include "http/types.hpp"

namespace velthor::http::detail {

// The step of the exchange in which a failure happened.
enum class Phase { resolve, connect, handshake, write, read };

// Every name-lookup failure is cannotFindHost, which callers never retry; refused,
// reset or unreachable connections, broken transfers and timeouts map to the
// retryable codes; parser limits to dataLengthExceedsMaximum; other parser
// failures to badServerResponse; TLS failures during the handshake to
// secureConnectionFailed (certificate failures are told apart by the caller,
// which can ask the TLS session for its verification result).
HTTPErrorCode classify(const boost::system::error_code& error, Phase phase) noexcept;

}  // namespace velthor::http::detail
