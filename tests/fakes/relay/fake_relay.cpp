#include "fakes/relay/fake_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/bytes.hpp"
#include "fakes/broker/loopback_https_server.hpp"
#include "fakes/broker/test_pki.hpp"
#include "platform/async/task_scope.hpp"

namespace velthor::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = FakeRelay::Bytes;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint8_t magic[8] = {0x44, 0x45, 0x52, 0x50, 0xF0, 0x9F, 0x94, 0x91};
constexpr std::size_t keySize = 32;
constexpr std::uint32_t maxFrame = 0x100040;
// The largest packet a client takes: its received-packet frame holds the
// source key and at most 65,536 bytes.
constexpr std::size_t maxPacket = 65'536;

Bytes frame(std::uint8_t type, const Bytes& payload) {
    const std::size_t size = payload.size();
    Bytes out(5 + size);
    out[0] = type;
    out[1] = static_cast<std::uint8_t>(size >> 24);
    out[2] = static_cast<std::uint8_t>(size >> 16);
    out[3] = static_cast<std::uint8_t>(size >> 8);
    out[4] = static_cast<std::uint8_t>(size);
    if (size > 0) std::memcpy(out.data() + 5, payload.data(), size);
    return out;
}

Bytes text(std::string_view value) {
    return Bytes(value.begin(), value.end());
}

std::string lowered(std::string_view value) {
    std::string out(value);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The upgrade request: request line and an "Upgrade: DERP" header.
bool isUpgradeRequest(std::string_view head) {
    if (!head.starts_with("GET /derp HTTP/1.1\r\n")) return false;
    std::size_t start = head.find("\r\n") + 2;
    while (start < head.size()) {
        std::size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos) end = head.size();
        const std::string line = lowered(head.substr(start, end - start));
        if (line.starts_with("upgrade:") && line.find("derp") != std::string::npos) return true;
        start = end + 2;
    }
    return false;
}

}  // namespace

// One client connection after the TLS handshake. Everything runs on the relay's
// single thread; writes go through one FIFO so frames never interleave.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket socket, asio::ssl::context& tls, std::size_t maxQueued)
        : stream(std::move(socket), tls), maxQueuedBytes(maxQueued) {}

    // False, the frame dropped, when the queue would pass its bound.
    bool write(Bytes bytes) {
        if (closed || queuedBytes + bytes.size() > maxQueuedBytes) return false;
        queuedBytes += bytes.size();
        writes.push_back(std::move(bytes));
        if (!writing) writeNext();
        return true;
    }
    void writeNext() {
        if (writes.empty() || closed) {
            writing = false;
            return;
        }
        writing = true;
        asio::async_write(stream, asio::buffer(writes.front()),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                              self->queuedBytes -= self->writes.front().size();
                              self->writes.pop_front();
                              if (error) {
                                  self->writes.clear();
                                  self->queuedBytes = 0;
                                  self->writing = false;
                                  return;
                              }
                              self->writeNext();
                          });
    }
    void close() {
        closed = true;
        boost::system::error_code ignored;
        stream.next_layer().close(ignored);
    }

    // Exactly `count` bytes, from what was read ahead first.
    asio::awaitable<bool> readExactly(std::size_t count, Bytes& out) {
        while (buffered.size() < count) {
            std::array<std::uint8_t, 16 * 1024> chunk{};
            auto [error, read] = co_await stream.async_read_some(asio::buffer(chunk), useTuple);
            if (error) co_return false;
            buffered.insert(buffered.end(), chunk.begin(), chunk.begin() + static_cast<long>(read));
        }
        out.assign(buffered.begin(), buffered.begin() + static_cast<long>(count));
        buffered.erase(buffered.begin(), buffered.begin() + static_cast<long>(count));
        co_return true;
    }
    asio::awaitable<bool> readFrame(std::uint8_t& type, Bytes& payload) {
        Bytes header;
        if (!co_await readExactly(5, header)) co_return false;
        type = header[0];
        const std::uint32_t length = std::uint32_t{header[1]} << 24 | std::uint32_t{header[2]} << 16 |
                                     std::uint32_t{header[3]} << 8 | header[4];
        if (length > maxFrame) co_return false;
        co_return co_await readExactly(length, payload);
    }
    // Reads and discards until the peer goes.
    asio::awaitable<void> drain() {
        std::array<std::uint8_t, 16 * 1024> chunk{};
        for (;;) {
            auto [error, read] = co_await stream.async_read_some(asio::buffer(chunk), useTuple);
            (void)read;
            if (error) co_return;
        }
    }

    asio::ssl::stream<tcp::socket> stream;
    Bytes buffered;
    std::deque<Bytes> writes;
    std::size_t queuedBytes = 0;
    std::size_t maxQueuedBytes;
    bool writing = false;
    bool closed = false;
    bool registered = false;
    Bytes key;
    std::vector<Bytes> pongs;
    int latencyStatus = 200;
    std::chrono::milliseconds latencyDelay{0};
};

struct FakeRelay::State {
    struct Node {
        Node(asio::io_context& io, const TestServerIdentity& identity, std::string name)
            : acceptor(io), hostName(std::move(name)) {
            tls.use_certificate_chain(asio::buffer(identity.certificatePEM));
            tls.use_private_key(asio::buffer(identity.privateKeyPEM), asio::ssl::context::pem);
        }
        asio::ssl::context tls{asio::ssl::context::tls_server};
        tcp::acceptor acceptor;
        std::string hostName;
        std::uint16_t port = 0;
        RelayFault fault = RelayFault::none;
        int latencyStatus = 200;
        std::chrono::milliseconds latencyDelay{0};
    };

    explicit State(FakeRelayOptions given) : options(std::move(given)) {}

    // Runs `work` on the relay's thread and answers its result.
    template <class F>
    auto onRelay(F work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    void listen(Node& node) {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), node.port);
        node.acceptor.open(endpoint.protocol());
        node.acceptor.set_option(tcp::acceptor::reuse_address(true));
        node.acceptor.bind(endpoint);
        node.acceptor.listen();
        node.port = node.acceptor.local_endpoint().port();
        tasks.spawn([this, &node]() { return acceptLoop(node); });
    }

    asio::awaitable<void> acceptLoop(Node& node) {
        for (;;) {
            auto [error, socket] = co_await node.acceptor.async_accept(useTuple);
            if (error) {
                if (!node.acceptor.is_open() || error == asio::error::operation_aborted) co_return;
                continue;
            }
            ++counters.connectionsAccepted;
            // As a relay server written in Go has it (its sockets default to
            // TCP_NODELAY): each forwarded frame leaves at once.
            boost::system::error_code noDelayError;
            socket.set_option(tcp::no_delay(true), noDelayError);
            std::erase_if(live, [](const std::weak_ptr<Connection>& weak) {
                const auto connection = weak.lock();
                return !connection || connection->closed;
            });
            if (live.size() >= options.maxConnections) {
                ++counters.connectionsRefused;
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            auto connection = std::make_shared<Connection>(std::move(socket), node.tls, options.maxQueuedBytes);
            connection->latencyStatus = node.latencyStatus;
            connection->latencyDelay = node.latencyDelay;
            live.push_back(connection);
            expireHandshake(connection);
            tasks.spawn([this, connection, fault = node.fault]() -> asio::awaitable<void> {
                return serve(connection, fault);
            });
        }
    }

    // Closes the connection when it has not registered in time.
    void expireHandshake(const std::shared_ptr<Connection>& connection) {
        auto timer = std::make_shared<asio::steady_timer>(io, options.handshakeTimeout);
        timer->async_wait([this, timer, weak = std::weak_ptr<Connection>(connection)](const boost::system::error_code& error) {
            const auto connection = weak.lock();
            if (error || !connection || connection->registered || connection->closed) return;
            ++counters.handshakesTimedOut;
            connection->close();
        });
    }
    // Ends a connection that broke the protocol.
    void violated(Connection& connection) {
        ++counters.protocolViolations;
        connection.close();
    }

    asio::awaitable<void> serve(std::shared_ptr<Connection> connection, RelayFault fault);
    asio::awaitable<bool> handshake(Connection& connection, RelayFault fault);
    void forward(const Connection& from, const Bytes& payload);
    asio::awaitable<LoopbackResponse> serveMap(LoopbackRequest request);
    std::string defaultMap() const {
        return nlohmann::json{{"Regions", {{std::to_string(options.regionID), regionJSON()}}}}.dump();
    }
    nlohmann::json regionJSON() const;
    asio::awaitable<void> stunLoop();

    std::shared_ptr<Connection> client(const Bytes& key) const {
        const auto found = registry.find(key);
        return found == registry.end() ? nullptr : found->second;
    }

    FakeRelayOptions options;
    TestCertificateAuthority authority;
    std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> publicKey{};
    std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> secretKey{};

    // Declared after what the coroutines use: the io_context destroys their
    // frames first. The scope goes before the io_context it posts to.
    asio::io_context io;
    std::deque<Node> nodes;
    udp::socket stun{io};
    std::uint16_t stunPort = 0;
    std::map<Bytes, std::shared_ptr<Connection>, base::BytesLess> registry;
    std::vector<std::weak_ptr<Connection>> live;
    FakeRelayCounters counters;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    platform::async::TaskScope tasks{io.get_executor()};
    std::thread thread;

    // The map service: its own server thread; its state under mapMutex.
    mutable std::mutex mapMutex;
    std::string mapBody;
    std::uint64_t mapVersion = 1;
    MapFault mapFault = MapFault::none;
    MapServiceCounters mapCounters;
    std::unique_ptr<LoopbackHttpsServer> mapServer;
};

asio::awaitable<LoopbackResponse> FakeRelay::State::serveMap(LoopbackRequest request) {
    MapFault fault = MapFault::none;
    std::string body;
    std::string etag;
    bool notModified = false;
    {
        std::lock_guard guard(mapMutex);
        ++mapCounters.requests;
        mapCounters.lastMode = request.header("Fernhop-Mode").value_or("");
        mapCounters.lastIfNoneMatch = request.header("If-None-Match").value_or("");
        fault = mapFault;
        body = mapBody.empty() ? defaultMap() : mapBody;
        etag = "\"map-" + std::to_string(mapVersion) + "\"";
        notModified = fault == MapFault::none && mapCounters.lastIfNoneMatch == etag;
        if (notModified) ++mapCounters.notModified;
    }
    if (request.method != "GET") co_return LoopbackResponse(405);
    switch (fault) {
        case MapFault::serverError:
            co_return LoopbackResponse(500);
        case MapFault::stall: {
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(120));
            co_await pause.async_wait(useTuple);
            LoopbackResponse dropped;
            dropped.dropConnection = true;
            co_return dropped;
        }
        case MapFault::emptyRegions:
            body = R"({"Regions": {}})";
            break;
        case MapFault::none:
            break;
    }
    LoopbackResponse answer(notModified ? 304 : 200, notModified ? Bytes{} : text(body));
    answer.contentType = "application/json";
    answer.headers.emplace_back("ETag", etag);
    co_return answer;
}

asio::awaitable<bool> FakeRelay::State::handshake(Connection& connection, RelayFault fault) {
    // The upgrade request head.
    Bytes head;
    for (;;) {
        std::array<std::uint8_t, 4096> chunk{};
        auto [error, read] = co_await connection.stream.async_read_some(asio::buffer(chunk), useTuple);
        if (error) co_return false;
        head.insert(head.end(), chunk.begin(), chunk.begin() + static_cast<long>(read));
        const std::string_view view(reinterpret_cast<const char*>(head.data()), head.size());
        if (const auto end = view.find("\r\n\r\n"); end != std::string_view::npos) {
            connection.buffered.assign(head.begin() + static_cast<long>(end + 4), head.end());
            if (view.starts_with("HEAD /derp/latency-check HTTP/1.1\r\n")) {
                asio::steady_timer pause(io, connection.latencyDelay);
                co_await pause.async_wait(useTuple);
                connection.write(text("HTTP/1.1 " + std::to_string(connection.latencyStatus) +
                                      " Latency\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
                co_return false;
            }
            if (!isUpgradeRequest(view.substr(0, end + 2))) {
                connection.write(text("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
                co_return false;
            }
            ++counters.upgradeRequests;
            break;
        }
        if (head.size() > 16 * 1024) co_return false;
    }

    const Bytes switching = text("HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n");
    switch (fault) {
        case RelayFault::neverAnswerUpgrade:
            co_await connection.drain();
            co_return false;
        case RelayFault::wrongStatus:
            connection.write(text("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
            co_await connection.drain();
            co_return false;
        case RelayFault::wrongHeaders:
            connection.write(text("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
            co_await connection.drain();
            co_return false;
        case RelayFault::oversizedHead:
            connection.write(text("HTTP/1.1 101 Switching Protocols\r\nX-Padding: " + std::string(20'000, 'a')));
            co_await connection.drain();
            co_return false;
        default:
            break;
    }

    // The 101 answer and the server key frame in one write.
    Bytes keyPayload(std::begin(magic), std::end(magic));
    keyPayload.insert(keyPayload.end(), publicKey.begin(), publicKey.end());
    if (fault == RelayFault::badKeyFrame) keyPayload[0] ^= 0xFF;
    Bytes opening = switching;
    if (fault == RelayFault::oversizedFrame) {
        const Bytes announced{1, 0x00, 0x10, 0x00, 0x41};  // 1,048,641
        opening.insert(opening.end(), announced.begin(), announced.end());
    } else {
        const Bytes keyFrame = frame(1, keyPayload);
        opening.insert(opening.end(), keyFrame.begin(), keyFrame.end());
    }
    connection.write(std::move(opening));
    if (fault == RelayFault::badKeyFrame || fault == RelayFault::oversizedFrame) {
        co_await connection.drain();
        co_return false;
    }

    // Client info: node key, nonce, box of the JSON.
    std::uint8_t type = 0;
    Bytes info;
    if (!co_await connection.readFrame(type, info) || type != 2 ||
        info.size() < keySize + crypto_box_NONCEBYTES + crypto_box_MACBYTES) {
        co_return false;
    }
    const Bytes clientKey(info.begin(), info.begin() + keySize);
    const std::uint8_t* nonce = info.data() + keySize;
    const std::uint8_t* box = nonce + crypto_box_NONCEBYTES;
    const std::size_t boxSize = info.size() - keySize - crypto_box_NONCEBYTES;
    Bytes message(boxSize - crypto_box_MACBYTES);
    if (crypto_box_open_easy(message.data(), box, boxSize, nonce, clientKey.data(), secretKey.data()) != 0) {
        co_return false;
    }
    const auto clientInfo = nlohmann::json::parse(message.begin(), message.end(), nullptr, false);
    if (!clientInfo.is_object() || !clientInfo.contains("version") || !clientInfo["version"].is_number_integer() ||
        clientInfo["version"].get<std::int64_t>() < 2) {
        co_return false;
    }

    // Server info, sealed to the client.
    nlohmann::json serverInfo{{"version", fault == RelayFault::serverInfoVersion1 ? 1 : 2}};
    if (options.tokenBucketBytesPerSecond != 0 || options.tokenBucketBytesBurst != 0) {
        serverInfo["TokenBucketBytesPerSecond"] = options.tokenBucketBytesPerSecond;
        serverInfo["TokenBucketBytesBurst"] = options.tokenBucketBytesBurst;
    }
    const std::string plain = serverInfo.dump();
    Bytes sealed(crypto_box_NONCEBYTES + crypto_box_MACBYTES + plain.size());
    randombytes_buf(sealed.data(), crypto_box_NONCEBYTES);
    if (crypto_box_easy(sealed.data() + crypto_box_NONCEBYTES, reinterpret_cast<const std::uint8_t*>(plain.data()),
                        plain.size(), sealed.data(), clientKey.data(), secretKey.data()) != 0) {
        co_return false;  // an all-zero shared secret: no answer
    }
    connection.write(frame(3, sealed));
    if (fault == RelayFault::serverInfoVersion1) {
        co_await connection.drain();
        co_return false;
    }
    connection.key = clientKey;
    co_return true;
}

void FakeRelay::State::forward(const Connection& from, const Bytes& payload) {
    const Bytes destination(payload.begin(), payload.begin() + keySize);
    const auto target = client(destination);
    if (!target) {
        ++counters.packetsDropped;
        return;
    }
    Bytes received = from.key;
    received.insert(received.end(), payload.begin() + keySize, payload.end());
    if (target->write(frame(5, received))) {
        ++counters.packetsForwarded;
    } else {
        ++counters.packetsDropped;
    }
}

asio::awaitable<void> FakeRelay::State::serve(std::shared_ptr<Connection> connection, RelayFault fault) {
    if (fault == RelayFault::neverAnswerTLS) {
        std::array<std::uint8_t, 4096> chunk{};
        for (;;) {
            auto [error, read] = co_await connection->stream.next_layer().async_read_some(asio::buffer(chunk), useTuple);
            (void)read;
            if (error) co_return;
        }
    }
    auto [tlsError] = co_await connection->stream.async_handshake(asio::ssl::stream_base::server, useTuple);
    if (tlsError || !co_await handshake(*connection, fault)) {
        co_return;
    }
    connection->registered = true;
    registry[connection->key] = connection;
    ++counters.handshakes;
    if (fault == RelayFault::abruptClose) {
        connection->close();
    } else if (fault == RelayFault::stall) {
        co_await connection->drain();
    } else {
        std::uint8_t type = 0;
        Bytes payload;
        while (co_await connection->readFrame(type, payload)) {
            switch (type) {
                case 4:
                    if (payload.size() < keySize || payload.size() > keySize + maxPacket) {
                        violated(*connection);
                        break;
                    }
                    forward(*connection, payload);
                    break;
                case 7:
                    ++counters.notePreferred;
                    break;
                case 18:
                    if (payload.size() != 8) {
                        violated(*connection);
                        break;
                    }
                    ++counters.pingsReceived;
                    connection->write(frame(19, payload));
                    break;
                case 19:
                    ++counters.pongsReceived;
                    connection->pongs.push_back(payload);
                    break;
                default:
                    break;
            }
        }
    }
    ++counters.connectionsEnded;
    if (client(connection->key) == connection) {
        registry.erase(connection->key);
    }
    connection->close();
}

asio::awaitable<void> FakeRelay::State::stunLoop() {
    std::array<std::uint8_t, 2048> datagram{};
    for (;;) {
        udp::endpoint sender;
        auto [error, size] = co_await stun.async_receive_from(asio::buffer(datagram), sender, useTuple);
        if (error) {
            if (!stun.is_open() || error == asio::error::operation_aborted) co_return;
            continue;
        }
        // A binding request: type 0x0001, the magic cookie, a 12-byte transaction id.
        constexpr std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        if (size < 20 || datagram[0] != 0x00 || datagram[1] != 0x01 ||
            !std::equal(std::begin(cookie), std::end(cookie), datagram.begin() + 4)) {
            continue;
        }
        ++counters.stunRequests;
        Bytes attribute;
        const std::uint16_t port = sender.port() ^ 0x2112;
        attribute.push_back(0);
        attribute.push_back(sender.address().is_v4() ? 0x01 : 0x02);
        attribute.push_back(static_cast<std::uint8_t>(port >> 8));
        attribute.push_back(static_cast<std::uint8_t>(port));
        if (sender.address().is_v4()) {
            const auto address = sender.address().to_v4().to_bytes();
            for (std::size_t i = 0; i < 4; ++i) attribute.push_back(address[i] ^ cookie[i]);
        } else {
            const auto address = sender.address().to_v6().to_bytes();
            for (std::size_t i = 0; i < 16; ++i) {
                attribute.push_back(address[i] ^ (i < 4 ? cookie[i] : datagram[8 + i - 4]));
            }
        }
        Bytes response{0x01, 0x01, 0x00, static_cast<std::uint8_t>(4 + attribute.size())};
        response.insert(response.end(), datagram.begin() + 4, datagram.begin() + 20);
        response.insert(response.end(), {0x00, 0x20, 0x00, static_cast<std::uint8_t>(attribute.size())});
        response.insert(response.end(), attribute.begin(), attribute.end());
        co_await stun.async_send_to(asio::buffer(response), sender, useTuple);
    }
}

FakeRelay::FakeRelay(FakeRelayOptions options) : state_(std::make_unique<State>(std::move(options))) {
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium failed to initialise");
    }
    State& state = *state_;
    if (state.options.nodes == 0) {
        throw std::invalid_argument("a relay needs at least one node");
    }
    crypto_box_keypair(state.publicKey.data(), state.secretKey.data());
    for (std::size_t index = 0; index < state.options.nodes; ++index) {
        const std::string name = "relay" + std::to_string(index) + ".fernhop.test";
        state.nodes.emplace_back(state.io, state.authority.issueServerCertificate({name}, {"127.0.0.1"}), name);
        state.listen(state.nodes.back());
    }
    if (!state.options.stunAddress.empty()) {
        const udp::endpoint endpoint(asio::ip::make_address(state.options.stunAddress), 0);
        state.stun.open(endpoint.protocol());
        state.stun.bind(endpoint);
        state.stunPort = state.stun.local_endpoint().port();
        state.tasks.spawn([&state]() { return state.stunLoop(); });
    }
    if (state.options.mapService) {
        auto identity = state.authority.issueServerCertificate({"map.fernhop.test"}, {"127.0.0.1"});
        auto serve = [&state](LoopbackRequest request) { return state.serveMap(std::move(request)); };
        state.mapServer = std::make_unique<LoopbackHttpsServer>(identity, 64 * 1024, std::move(serve));
    }
    state.work.emplace(state.io.get_executor());
    state.thread = std::thread([&state] { state.io.run(); });
}

FakeRelay::~FakeRelay() {
    State& state = *state_;
    state.mapServer.reset();
    asio::post(state.io, [&state] {
        boost::system::error_code ignored;
        for (auto& node : state.nodes) node.acceptor.close(ignored);
        state.stun.close(ignored);
        for (auto& weak : state.live) {
            if (auto connection = weak.lock()) connection->close();
        }
        state.registry.clear();
        state.tasks.cancelAll();
        state.work.reset();
        state.io.stop();
    });
    state.thread.join();
}

std::size_t FakeRelay::nodeCount() const noexcept { return state_->nodes.size(); }
std::uint16_t FakeRelay::port(std::size_t node) const { return state_->nodes.at(node).port; }
std::string FakeRelay::hostName(std::size_t node) const { return state_->nodes.at(node).hostName; }
std::uint16_t FakeRelay::stunPort() const noexcept { return state_->stunPort; }
const std::string& FakeRelay::certificateAuthorityPEM() const noexcept { return state_->authority.certificatePEM(); }
Bytes FakeRelay::serverPublicKey() const { return Bytes(state_->publicKey.begin(), state_->publicKey.end()); }

nlohmann::json FakeRelay::nodeJSON(std::size_t node) const {
    return state_->regionJSON().at("Nodes").at(node);
}

nlohmann::json FakeRelay::regionJSON() const { return state_->regionJSON(); }

nlohmann::json FakeRelay::State::regionJSON() const {
    nlohmann::json nodeList = nlohmann::json::array();
    for (std::size_t index = 0; index < nodes.size(); ++index) {
        const Node& chosen = nodes[index];
        nodeList.push_back({{"Name", std::to_string(index)},
                            {"RegionID", options.regionID},
                            {"HostName", chosen.hostName},
                            {"CertName", ""},
                            {"IPv4", "127.0.0.1"},
                            {"IPv6", "none"},
                            {"STUNPort", stunPort == 0 ? -1 : std::int64_t{stunPort}},
                            {"DERPPort", chosen.port},
                            {"InsecureForTests", false},
                            {"STUNOnly", false}});
    }
    return {{"RegionID", options.regionID},
            {"RegionCode", "test"},
            {"RegionName", "Loopback"},
            {"Nodes", nodeList}};
}

void FakeRelay::setLatencyAnswer(std::size_t node, int status, std::chrono::milliseconds delay) {
    State& state = *state_;
    state.onRelay([&chosen = state.nodes.at(node), status, delay] {
        chosen.latencyStatus = status;
        chosen.latencyDelay = delay;
    });
}

std::uint16_t FakeRelay::mapPort() const {
    if (!state_->mapServer) throw std::logic_error("the relay runs no map service");
    return state_->mapServer->port();
}

std::string FakeRelay::mapURL() const {
    return "https://127.0.0.1:" + std::to_string(mapPort()) + "/derpmap/default.json";
}

void FakeRelay::setMapBody(std::string body) {
    std::lock_guard guard(state_->mapMutex);
    state_->mapBody = std::move(body);
    ++state_->mapVersion;
}

std::string FakeRelay::paddedMap(const nlohmann::json& region, std::size_t bytes) {
    std::string body = nlohmann::json{{"Regions", {{std::to_string(region.at("RegionID").get<std::int64_t>()), region}}}}.dump();
    if (body.size() > bytes) throw std::invalid_argument("the map is larger than the padded size");
    body.append(bytes - body.size(), ' ');
    return body;
}

void FakeRelay::setMapFault(MapFault fault) {
    std::lock_guard guard(state_->mapMutex);
    state_->mapFault = fault;
}

MapServiceCounters FakeRelay::mapCounters() const {
    std::lock_guard guard(state_->mapMutex);
    return state_->mapCounters;
}

void FakeRelay::setFault(std::size_t node, RelayFault fault) {
    State& state = *state_;
    state.onRelay([&state, &chosen = state.nodes.at(node), fault] {
        const bool wasDown = chosen.fault == RelayFault::down;
        chosen.fault = fault;
        if (fault == RelayFault::down && !wasDown) {
            boost::system::error_code ignored;
            chosen.acceptor.close(ignored);
        } else if (fault != RelayFault::down && wasDown) {
            state.listen(chosen);
        }
    });
}

FakeRelayCounters FakeRelay::counters() const {
    State& state = *state_;
    return state.onRelay([&state] { return state.counters; });
}

bool FakeRelay::isConnected(const Bytes& clientKey) const {
    State& state = *state_;
    return state.onRelay([&state, &clientKey] { return state.client(clientKey) != nullptr; });
}

std::vector<Bytes> FakeRelay::pongs(const Bytes& clientKey) const {
    State& state = *state_;
    return state.onRelay([&state, &clientKey] {
        const auto connection = state.client(clientKey);
        return connection ? connection->pongs : std::vector<Bytes>{};
    });
}

bool FakeRelay::sendRaw(const Bytes& clientKey, const Bytes& bytes) {
    State& state = *state_;
    return state.onRelay([&state, &clientKey, &bytes] {
        const auto connection = state.client(clientKey);
        if (connection) connection->write(bytes);
        return connection != nullptr;
    });
}

bool FakeRelay::sendFrame(const Bytes& clientKey, std::uint8_t type, const Bytes& payload) {
    return sendRaw(clientKey, frame(type, payload));
}

bool FakeRelay::sendPing(const Bytes& clientKey, const Bytes& eightBytes) {
    return sendFrame(clientKey, 18, eightBytes);
}

bool FakeRelay::sendRestarting(const Bytes& clientKey, std::uint32_t reconnectInMilliseconds) {
    const std::uint32_t ms = reconnectInMilliseconds;
    return sendFrame(clientKey, 21,
                     {static_cast<std::uint8_t>(ms >> 24), static_cast<std::uint8_t>(ms >> 16),
                      static_cast<std::uint8_t>(ms >> 8), static_cast<std::uint8_t>(ms), 0, 0, 0, 0});
}

bool FakeRelay::closeClient(const Bytes& clientKey) {
    State& state = *state_;
    return state.onRelay([&state, &clientKey] {
        const auto connection = state.client(clientKey);
        if (connection) connection->close();
        return connection != nullptr;
    });
}

}  // namespace velthor::testing
