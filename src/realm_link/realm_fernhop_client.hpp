#pragma once
// RealmFernhopClient: a realm session's message pipe between devices, an
// actor. As a receiver it runs a Fernhop server listening on tunnel TCP port
// 7000 and hands every complete message that arrives there to its handler;
// the server's address text is this device's reply address. As a sender it
// dials another device's address text with a Fernhop client and delivers
// one message. Exactly one message travels per connection, one way: the
// sender writes, half-closes, waits for the acknowledgement of its end of
// stream and closes; the receiver reads to the end (at most 2,097,266 bytes
// within 30 s), calls its handler and closes. Nothing comes back.
//
// Tasks: a start-up task (shared by concurrent start calls), the accept loop
// of the current listener, and at most 16 readers; each holds the link
// weakly and reaches its fields on the actor. A start-up id carried by the
// start-up, the accept loop and serve() keeps a stale attempt from
// installing a listener, admitting connections or clearing a newer start-up.
// close() cancels them all (a cancelled reader aborts its connection) and
// closes the server; dropping the last reference closes nothing.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "fernhop/engine/fernhop_configuration.hpp"
#include "fernhop/engine/fernhop_server.hpp"
#include "platform/async/actor.hpp"
#include "platform/async/task.hpp"

namespace velthor::realm_link {

using base::Bytes;

class RealmFernhopClient final : public platform::async::Actor,
                                 public std::enable_shared_from_this<RealmFernhopClient> {
public:
    // Takes a complete message; may suspend; its failures are dropped.
    using Handler = std::function<boost::asio::awaitable<void>(Bytes)>;

    static constexpr std::uint16_t kPort = 7000;
    static constexpr std::int64_t kReadSize = 65536;
    static constexpr std::size_t kMessageLimit = 2'097'266;
    static constexpr auto kReadTimeLimit = std::chrono::seconds(30);
    static constexpr std::size_t kReaderLimit = 16;

    struct Dependencies {
        fernhop::engine::FernhopServices services;
        // A relay region for the server instead of the relay map's fastest
        // (tests, the local realm services); absent in the program.
        std::optional<fernhop::DERPRegion> region;
    };

    // The server's configuration: the defaults with allowProxy refusing
    // every endpoint, servedTCPPorts {7000} and servedUDPPorts empty. Nothing
    // starts.
    static std::shared_ptr<RealmFernhopClient> make(Dependencies dependencies);

    // Installs the handler (the latest call's handler gets every message
    // completed from then on) and makes sure the listener on port 7000 runs;
    // the address text. TaskCancelled after close(); else what the start-up
    // failed with (the next call tries again).
    boost::asio::awaitable<std::string> start(Handler receive);
    // Delivers one sealed reply envelope: RealmProtocolError invalidToken
    // unless it is one (nothing sent), FernhopError invalidAddress for a text
    // that does not parse, the client's connect errors (timedOut after 30 s),
    // the stack's errors of connect, write and half-close.
    boost::asio::awaitable<void> send(Bytes message, std::string address);
    // Never fails; a second call returns at once.
    boost::asio::awaitable<void> close();

    // Readers running now (tests).
    boost::asio::awaitable<std::size_t> readerCount();
    // The receiving side's server (tests).
    const std::shared_ptr<fernhop::engine::FernhopServer>& server() const noexcept { return server_; }

private:
    struct Startup {
        std::uint64_t id = 0;
        platform::async::Task<std::string> address;
    };

    explicit RealmFernhopClient(Dependencies dependencies);

    boost::asio::awaitable<void> startAccepting(fernhop::FernhopListener listener, std::uint64_t id);
    boost::asio::awaitable<void> serve(fernhop::FernhopConnection connection, std::uint64_t id);
    boost::asio::awaitable<void> finishAccepting(std::uint64_t id);
    boost::asio::awaitable<void> removeReader(std::uint64_t id);
    boost::asio::awaitable<std::shared_ptr<Handler>> currentHandler();

    static boost::asio::awaitable<std::string> startUp(std::shared_ptr<fernhop::engine::FernhopServer> server,
                                                       std::weak_ptr<RealmFernhopClient> weak, std::uint64_t id);
    static boost::asio::awaitable<void> acceptLoop(std::weak_ptr<RealmFernhopClient> weak,
                                                   fernhop::FernhopListener listener, std::uint64_t id);
    static boost::asio::awaitable<void> read(std::weak_ptr<RealmFernhopClient> weak,
                                             fernhop::FernhopConnection connection, std::uint64_t id,
                                             platform::async::Clock& clock);

    fernhop::engine::FernhopServices services_;
    std::shared_ptr<fernhop::engine::FernhopServer> server_;
    bool closed_ = false;
    platform::async::Task<void> listenerTask_;
    std::optional<Startup> startup_;
    std::map<std::uint64_t, platform::async::Task<void>> readers_;
    std::shared_ptr<Handler> receive_;
    std::uint64_t nextID_ = 0;
};

// Reads a connection to its end: at most kMessageLimit bytes, else
// RealmProtocolError invalidReply as soon as a read crosses the limit.
boost::asio::awaitable<Bytes> readToEnd(fernhop::FernhopConnection connection);

}  // namespace velthor::realm_link
