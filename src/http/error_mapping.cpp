/*
 * Maps a failure to an HTTPErrorCode through a chain of tests in which the first match wins, so
 * their order is part of the result. The phase decides alone for name lookup; elsewhere specific
 * socket errors are tested before the phase's general answer.
 */
#include "http/error_mapping.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace velthor::http::detail {

namespace {

namespace asio_error = boost::asio::error;
namespace beast_http = boost::beast::http;

// Covers both orderly and abrupt ends: eof, a TLS stream cut without close_notify, and Beast's own
// codes for a message that never began or stopped midway.
bool isBrokenTransfer(const boost::system::error_code& error) noexcept {
    return error == asio_error::eof || error == asio_error::connection_reset ||
           error == asio_error::connection_aborted || error == asio_error::broken_pipe ||
           error == asio_error::not_connected || error == asio_error::shut_down ||
           error == boost::asio::ssl::error::stream_truncated || error == beast_http::error::end_of_stream ||
           error == beast_http::error::partial_message;
}

}  // namespace

HTTPErrorCode classify(const boost::system::error_code& error, Phase phase) noexcept {
    if (phase == Phase::resolve) {
        return HTTPErrorCode::cannotFindHost;
    }
    // Tested before the connect phase, so a connect that times out gives timedOut rather than
    // cannotConnectToHost.
    if (error == asio_error::timed_out) {
        return HTTPErrorCode::timedOut;
    }
    if (error == asio_error::network_unreachable || error == asio_error::network_down) {
        return HTTPErrorCode::notConnectedToInternet;
    }
    if (phase == Phase::connect) {
        return HTTPErrorCode::cannotConnectToHost;
    }
    if (isBrokenTransfer(error) || error == asio_error::host_unreachable) {
        return HTTPErrorCode::networkConnectionLost;
    }
    if (phase == Phase::handshake) {
        return HTTPErrorCode::secureConnectionFailed;
    }
    // These limits share a category with the other parser errors and must be tested before it.
    if (error == beast_http::error::body_limit || error == beast_http::error::header_limit ||
        error == beast_http::error::buffer_overflow) {
        return HTTPErrorCode::dataLengthExceedsMaximum;
    }
    // Any Beast HTTP error would do here; bad_target only supplies the category.
    if (error.category() == beast_http::make_error_code(beast_http::error::bad_target).category()) {
        return HTTPErrorCode::badServerResponse;
    }
    return HTTPErrorCode::networkConnectionLost;
}

}  // namespace velthor::http::detail
