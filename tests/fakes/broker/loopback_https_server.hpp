#pragma once
// The HTTPS plumbing shared by the loopback test doubles (broker, vault): a TLS
// server on 127.0.0.1 at an ephemeral port, running on an io_context and thread
// of its own, that reads HTTP/1.1 requests, hands each to the owner's handler and
// writes the handler's answer.
//
// - Connections run as children of a TaskScope; the accept loop too. A connection
//   is kept alive for the next request as long as the requests allow it (HTTP/1.1
//   without "Connection: close"); else it is closed after its exchange (shutdown
//   of the sending side, then close). closeIdleConnections() closes those waiting
//   for their next request, as a server does after an idle time-out.
// - A request whose body exceeds `maxRequestBodyBytes` never reaches the handler:
//   it is answered 413 and the rest of its body is read away (bounded) so that the
//   close does not reset the connection under the answer. Any other read or
//   handshake failure closes the connection without an answer.
// - The handler runs on the server's thread; a failure it throws closes the
//   connection without an answer. An answer with `dropConnection` closes it too.
// - runInBackground() starts work of the owner's on the server's thread that
//   outlives the exchange that started it (a push tried again later).
// - Destruction closes the acceptor, cancels the connections, stops the
//   io_context and joins the thread; coroutines still suspended are destroyed
//   with the io_context, before the handler.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/broker/test_pki.hpp"

namespace velthor::testing {

struct LoopbackRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::vector<std::uint8_t> body;

    // The first header of this name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct LoopbackResponse {
    LoopbackResponse() = default;
    LoopbackResponse(int statusCode, std::vector<std::uint8_t> bodyBytes = {},
                     std::optional<std::string> locationURL = std::nullopt)
        : status(statusCode), body(std::move(bodyBytes)), location(std::move(locationURL)) {}

    int status = 404;
    std::vector<std::uint8_t> body;
    std::optional<std::string> location;
    std::string contentType;        // sent only with a non-empty body
    std::vector<std::pair<std::string, std::string>> headers;  // further fields, as given
    bool dropConnection = false;    // close without answering
};

class LoopbackHttpsServer {
public:
    using Handler = std::function<boost::asio::awaitable<LoopbackResponse>(LoopbackRequest)>;

    // Starts serving at once, with this certificate chain and key.
    LoopbackHttpsServer(const TestServerIdentity& identity, std::size_t maxRequestBodyBytes, Handler handler);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // Connections accepted since the start.
    std::size_t acceptedConnections() const noexcept;
    // Closes every connection that has served an exchange and waits for the next
    // request; returns how many. Blocks until they are closed; not to be called
    // from the handler.
    std::size_t closeIdleConnections();
    // Runs `task` on the server's thread beside the connections, as one of
    // them: it ends with the server (cancelled at its destruction).
    void runInBackground(std::function<boost::asio::awaitable<void>()> task);

private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace velthor::testing
