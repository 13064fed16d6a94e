#pragma once
// The two Beast steps of one exchange of the loopback HTTPS server, each in a
// compile unit of its own (Beast's parser and serializer over a TLS stream are
// each a large instantiation): reading a request, writing a response.
// loopback_https_server.cpp runs the connection around them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

#include "fakes/broker/loopback_https_server.hpp"

namespace velthor::testing::loopback_https {

using TLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// One request read off a connection; `bodyTooLarge` when its body passed the
// limit (then nothing else is set).
struct ReadRequest {
    boost::system::error_code error;
    bool bodyTooLarge = false;
    LoopbackRequest request;
    bool keepAlive = false;
};

// Reads one request (loopback_https_read.cpp). Failures are returned.
boost::asio::awaitable<ReadRequest> readRequest(TLSStream& stream, boost::beast::flat_buffer& buffer,
                                                std::size_t maxBodyBytes);

// Writes the answer as an HTTP/1.1 response (loopback_https_write.cpp).
// Failures are returned.
boost::asio::awaitable<boost::system::error_code> writeResponse(TLSStream& stream, LoopbackResponse answer,
                                                                bool keepAlive);

}  // namespace velthor::testing::loopback_https
