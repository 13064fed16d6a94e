/*
 * Receives messages through a chain of tasks and sends each one through a client of its own.
 * start() spawns startUp(), which opens the listener and has startAccepting() launch acceptLoop();
 * that passes connections to serve(), which spawns a read() for each one it admits. These static
 * coroutines run outside the actor and go back to it for shared state, where the start-up id is
 * compared again because the state may have changed in between. Where cleanup must be awaited
 * after a failure, the exception is stored first, since a catch handler may not contain co_await.
 */
#include "realm_link/realm_fernhop_client.hpp"

#include "identity/errors.hpp"
#include "identity/reply_envelope.hpp"
#include "fernhop/engine/fernhop_client.hpp"
#include "fernhop/engine/run_to_end.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"

namespace velthor::realm_link {

namespace asio = boost::asio;
namespace async = platform::async;
using fernhop::FernhopConnection;
using fernhop::FernhopListener;
using identity::RealmProtocolError;
using identity::RealmProtocolErrorCode;

std::shared_ptr<RealmFernhopClient> RealmFernhopClient::make(Dependencies dependencies) {
    // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
    // required: weak_from_this() would otherwise give the tasks an empty pointer.
    return std::shared_ptr<RealmFernhopClient>(new RealmFernhopClient(std::move(dependencies)));
}

RealmFernhopClient::RealmFernhopClient(Dependencies dependencies)
    : Actor(dependencies.services.executor), services_(dependencies.services) {
    fernhop::engine::FernhopServerConfiguration configuration;
    configuration.region = std::move(dependencies.region);
    configuration.allowProxy = [](const fernhop::FernhopEndpoint&) { return false; };
    configuration.servedTCPPorts = std::set<std::uint16_t>{kPort};
    configuration.servedUDPPorts = std::set<std::uint16_t>{};
    server_ = fernhop::engine::FernhopServer::make(std::move(configuration), services_);
}

// ---- receiving ----

asio::awaitable<std::string> RealmFernhopClient::start(Handler receive) {
    return onActor([this, receive = std::move(receive)]() mutable -> asio::awaitable<std::string> {
        if (closed_) throw async::TaskCancelled();
        // Replaced before the start-up check, so a repeated start() changes the handler even when
        // the listener already runs.
        receive_ = std::make_shared<Handler>(std::move(receive));
        if (startup_) {
            // The task is copied because startup_ may be reset while this call waits. After a
            // successful start-up it stays there, and later calls get the same address from it.
            auto attempt = startup_->address;
            co_return co_await attempt.value();
        }
        // Start-ups and readers draw from one counter: if the first start-up gets 1, the first
        // reader gets 2.
        const std::uint64_t id = ++nextID_;
        auto task = async::spawn(services_.executor, startUp(server_, weak_from_this(), id));
        // Must be set before the await below, because startAccepting() refuses an id that is not
        // the current start-up's.
        startup_ = Startup{id, task};
        std::exception_ptr failure;
        try {
            co_return co_await task.value();
        } catch (...) {
            failure = std::current_exception();
        }
        // Clears only this attempt, so that the next start() tries again; a newer start-up has
        // another id and stays.
        if (startup_ && startup_->id == id) startup_.reset();
        std::rethrow_exception(failure);
    });
}

asio::awaitable<std::string> RealmFernhopClient::startUp(std::shared_ptr<fernhop::engine::FernhopServer> server,
                                                         std::weak_ptr<RealmFernhopClient> weak, std::uint64_t id) {
    // Stands before the try because a failed listen leaves no listener to close; from here on,
    // every failure must close it.
    FernhopListener listener = co_await server->listen(kPort);
    const auto executor = co_await asio::this_coro::executor;
    std::exception_ptr failure;
    std::string text;
    try {
        text = (co_await server->address()).description();
        if (co_await async::isCancelled()) throw async::TaskCancelled();
        auto link = weak.lock();
        if (!link) throw async::TaskCancelled();
        co_await link->startAccepting(listener, id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await fernhop::engine::runToEnd(executor, listener.close());
        std::rethrow_exception(failure);
    }
    co_return text;
}

asio::awaitable<void> RealmFernhopClient::startAccepting(FernhopListener listener, std::uint64_t id) {
    return onActor([this, listener, id]() -> asio::awaitable<void> {
        // close() may have run while startUp() was waiting. The throw goes back to startUp(),
        // which then closes the listener.
        if (co_await async::isCancelled() || closed_ || !startup_ || startup_->id != id) {
            throw async::TaskCancelled();
        }
        listenerTask_ = async::spawn(services_.executor, acceptLoop(weak_from_this(), listener, id));
    });
}

asio::awaitable<void> RealmFernhopClient::acceptLoop(std::weak_ptr<RealmFernhopClient> weak, FernhopListener listener,
                                                     std::uint64_t id) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (co_await async::isCancelled()) break;
        std::optional<FernhopConnection> connection;
        try {
            connection.emplace(co_await listener.accept());
        } catch (const std::exception&) {
            break;
        }
        // The strong reference lasts for one connection only, so a loop waiting in accept() does
        // not keep the link alive.
        auto link = weak.lock();
        if (link && !co_await async::isCancelled()) {
            co_await link->serve(*connection, id);
            continue;
        }
        // No reader will take this connection, so it is ended here.
        co_await fernhop::engine::runToEnd(executor, connection->abort());
        break;
    }
    // The listener is closed before finishAccepting() clears the start-up; otherwise a new start()
    // could listen on the port while this one still held it.
    co_await fernhop::engine::runToEnd(executor, listener.close());
    if (auto link = weak.lock()) co_await fernhop::engine::runToEnd(executor, link->finishAccepting(id));
}

asio::awaitable<void> RealmFernhopClient::finishAccepting(std::uint64_t id) {
    return isolated([this, id] {
        if (startup_ && startup_->id == id) {
            startup_.reset();
            listenerTask_ = {};
        }
    });
}

asio::awaitable<void> RealmFernhopClient::serve(FernhopConnection connection, std::uint64_t id) {
    return onActor([this, connection, id]() -> asio::awaitable<void> {
        // With 15 readers the next connection is admitted as the sixteenth; with 16 it is aborted.
        if (closed_ || !startup_ || startup_->id != id || readers_.size() > kReaderLimit - 1) {
            co_await connection.abort();
            co_return;
        }
        const std::uint64_t reader = ++nextID_;
        // Nothing suspends between the spawn and the insertion, and removeReader() needs the
        // actor, so a reader cannot remove its entry before it exists.
        readers_.emplace(reader, async::spawn(services_.executor,
                                              read(weak_from_this(), connection, reader, *services_.sleepClock)));
    });
}

asio::awaitable<void> RealmFernhopClient::removeReader(std::uint64_t id) {
    return isolated([this, id] { readers_.erase(id); });
}

asio::awaitable<std::shared_ptr<RealmFernhopClient::Handler>> RealmFernhopClient::currentHandler() {
    // The shared pointer keeps a handler alive while it runs, even if start() replaces it or
    // close() drops it meanwhile.
    return isolated([this] { return receive_; });
}

asio::awaitable<std::size_t> RealmFernhopClient::readerCount() {
    return isolated([this] { return readers_.size(); });
}

asio::awaitable<Bytes> readToEnd(FernhopConnection connection) {
    Bytes message;
    for (;;) {
        Bytes chunk = co_await connection.read(RealmFernhopClient::kReadSize);
        // An empty chunk marks the end of the stream. A connection that ends without data thus
        // gives an empty message, which is still delivered.
        if (chunk.empty()) co_return message;
        // Checked before appending: a total of exactly 2,097,266 bytes passes, one more throws,
        // and the buffer never exceeds the limit.
        if (message.size() + chunk.size() > RealmFernhopClient::kMessageLimit) {
            throw RealmProtocolError(RealmProtocolErrorCode::invalidReply);
        }
        message.insert(message.end(), chunk.begin(), chunk.end());
    }
}

asio::awaitable<void> RealmFernhopClient::read(std::weak_ptr<RealmFernhopClient> weak, FernhopConnection connection,
                                               std::uint64_t id, async::Clock& clock) {
    const auto executor = co_await asio::this_coro::executor;
    std::optional<Bytes> message;
    try {
        auto reading = [connection] { return readToEnd(connection); };
        // One deadline covers the whole message, so a sender that trickles bytes gets no extra
        // time.
        message = co_await async::withDeadline(clock, clock.now() + kReadTimeLimit, std::move(reading));
    } catch (const std::exception&) {
        // Too long, too slow, a read error or a cancellation: the connection
        // is reset below; nobody else hears of it.
    }
    if (message) {
        std::shared_ptr<Handler> handler;
        // Looked up only once the message is complete, so the latest handler gets it. After
        // close() there is none, and the message is dropped.
        if (auto link = weak.lock()) handler = co_await link->currentHandler();
        if (handler && *handler) {
            try {
                co_await (*handler)(std::move(*message));
            } catch (const std::exception&) {
            }
        }
        co_await fernhop::engine::runToEnd(executor, connection.close());
    } else {
        co_await fernhop::engine::runToEnd(executor, connection.abort());
    }
    // Comes last, so a reader counts towards the limit until its handler has returned and its
    // connection has ended.
    if (auto link = weak.lock()) co_await fernhop::engine::runToEnd(executor, link->removeReader(id));
}

// ---- sending ----

asio::awaitable<void> RealmFernhopClient::send(Bytes message, std::string address) {
    (void)identity::VelthorIdentity::realmReplyRequestID(message);
    const auto parsed = fernhop::FernhopAddress::parse(address);
    const auto executor = co_await asio::this_coro::executor;
    fernhop::engine::FernhopClientConfiguration configuration;
    auto client = co_await fernhop::engine::FernhopClient::connect(parsed, std::move(configuration), services_);
    std::optional<FernhopConnection> connection;
    std::exception_ptr failure;
    try {
        connection.emplace(co_await client->connect(kPort));
        co_await connection->write(std::move(message));
        // This end of stream is what lets readToEnd() return; without it the receiver would wait
        // for its deadline and discard the message.
        co_await connection->closeWrite();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The connection is empty if the dial itself failed; the client is open either way and
        // must be closed.
        if (connection) co_await fernhop::engine::runToEnd(executor, connection->abort());
        co_await fernhop::engine::runToEnd(executor, client->close());
        std::rethrow_exception(failure);
    }
    co_await connection->close();
    co_await client->close();
}

asio::awaitable<void> RealmFernhopClient::close() {
    return onActor([this]() -> asio::awaitable<void> {
        if (closed_) co_return;
        // Set before anything suspends, so that start(), startAccepting() and serve() refuse work
        // while the server is closing.
        closed_ = true;
        receive_.reset();
        if (startup_) startup_->address.cancel();
        listenerTask_.cancel();
        // Cancelled before the map is cleared, since it holds the handles needed to reach the
        // readers.
        for (auto& [id, reader] : readers_) reader.cancel();
        readers_.clear();
        startup_.reset();
        listenerTask_ = {};
        co_await fernhop::engine::runToEnd(services_.executor, server_->close());
    });
}

}  // namespace velthor::realm_link
