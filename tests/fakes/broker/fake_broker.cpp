#include "fakes/broker/fake_broker.hpp"
#include "biscuit/error.hpp"
#include "crypto/error.hpp"
#include "identity/errors.hpp"
#include "platform/failure.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <thread>

#include "biscuit/token.hpp"
#include "fakes/broker/test_pki.hpp"
#include "identity/keys.hpp"
#include "platform/async/task.hpp"
#include "base/base64.hpp"

namespace velthor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kOctetStream = "application/octet-stream";

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return out;
}

std::vector<std::string_view> splitPath(std::string_view target) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= target.size()) {
        const auto slash = target.find('/', start);
        const auto end = slash == std::string_view::npos ? target.size() : slash;
        parts.push_back(target.substr(start, end - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

bool isRealm(std::string_view realm) {
    return platform::recoverFrom<identity::VelthorIdentityError, crypto::CryptoError>(
        platform::Logger(platform::kLogCategoryRealm), "fake broker realm key", false, [realm] {
            (void)identity::signingPublicKeyFromBase58(realm);
            return true;
        });
}

// The 32 bytes of a canonical unpadded base64url id text.
std::optional<Bytes> decodeID(std::string_view text) {
    auto bytes = base::decodeBase64URL(text);
    if (!bytes || bytes->size() != 32 || base::encodeBase64URL(*bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

std::string key(std::string_view realm, std::span<const std::uint8_t> requestID) {
    return std::string(realm) + "/" + base::encodeBase64URL(requestID);
}

struct Answer {
    int status = 404;
    Bytes body;
    std::optional<std::string> location;
};

}  // namespace

std::optional<std::string> FakeBrokerRequest::header(std::string_view name) const {
    const std::string wanted = lowered(name);
    for (const auto& [fieldName, value] : headers) {
        if (lowered(fieldName) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

struct FakeBroker::Server {
    explicit Server(Options givenOptions) : options(std::move(givenOptions)) {}

    Answer handle(const FakeBrokerRequest& request);
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(tcp::socket socket);

    Options options;
    platform::async::ContinuousClock ownClock;
    TestCertificateAuthority authority;
    asio::ssl::context tls{asio::ssl::context::tls_server};

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<FakeBrokerRequest> received;
    std::vector<BrokerPost> accepted;
    std::deque<BrokerFault> faults;
    std::map<std::string, Bytes> packets;
    std::map<std::string, Bytes> completions;

    // Declared last: destroyed first, together with every coroutine frame that
    // refers to the members above.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
};

Answer FakeBroker::Server::handle(const FakeBrokerRequest& request) {
    const auto parts = splitPath(request.target);
    // "", "v3", "realms", realm, resource [, id]
    if (parts.size() < 5 || parts.size() > 6 || !parts[0].empty() || parts[1] != "v3" || parts[2] != "realms" ||
        request.target.find('?') != std::string::npos) {
        return {404, {}, {}};
    }
    const std::string realm(parts[3]);
    const std::string resource(parts[4]);
    if (!isRealm(realm)) {
        return {404, {}, {}};
    }
    const bool isPostResource =
        resource == "requests" || resource == "completions" || resource == "receipts" || resource == "members";
    if (!isPostResource) {
        return {404, {}, {}};
    }

    if (parts.size() == 6) {
        if (request.method != "GET" || (resource != "requests" && resource != "completions")) {
            return {405, {}, {}};
        }
        const auto id = decodeID(parts[5]);
        if (!id) {
            return {400, {}, {}};
        }
        std::lock_guard lock(mutex);
        const auto& table = resource == "requests" ? packets : completions;
        const auto found = table.find(key(realm, *id));
        if (found == table.end()) {
            return {404, {}, {}};
        }
        return {200, found->second, {}};
    }

    if (request.method != "POST") {
        return {405, {}, {}};
    }
    if (request.header("Content-Type") != std::optional<std::string>(std::string(kOctetStream))) {
        return {415, {}, {}};
    }
    if (request.body.empty()) {
        return {400, {}, {}};
    }
    const TokenVerifier& verify = options.verifier ? options.verifier : TokenVerifier(parseAndVerifyRealmToken);
    if (!verify(realm, resource, request.body)) {
        return {401, {}, {}};
    }
    std::optional<Entry> entry;
    if (resource == "requests" && options.publicationReader) {
        entry = options.publicationReader(realm, request.body);
    } else if (resource == "completions" && options.completionReader) {
        entry = options.completionReader(realm, request.body);
    }
    std::lock_guard lock(mutex);
    accepted.push_back(BrokerPost{realm, resource, request.body});
    if (entry) {
        auto& table = resource == "requests" ? packets : completions;
        table[key(realm, entry->requestID)] = entry->packet;
    }
    return {resource == "requests" ? 202 : 204, {}, {}};
}

asio::awaitable<void> FakeBroker::Server::serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::server, useTuple);
    if (handshakeError) {
        co_return;
    }
    beast::flat_buffer buffer;
    beast_http::request_parser<beast_http::vector_body<std::uint8_t>> parser;
    parser.body_limit(options.maxRequestBodyBytes);
    auto [readError, read] = co_await beast_http::async_read(stream, buffer, parser, useTuple);
    (void)read;
    Answer answer;
    if (readError == beast_http::error::body_limit) {
        answer.status = 413;
    } else if (readError) {
        co_return;
    } else {
        const auto& message = parser.get();
        FakeBrokerRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = message.body();

        std::optional<BrokerFault> fault;
        {
            std::lock_guard lock(mutex);
            received.push_back(request);
            if (!faults.empty()) {
                fault = faults.front();
                faults.pop_front();
            }
        }
        arrived.notify_all();

        if (fault && fault->delay > platform::async::Clock::Duration::zero()) {
            platform::async::Clock& clock = options.clock ? *options.clock : ownClock;
            co_await clock.sleepFor(fault->delay);
        }
        if (fault && fault->dropConnection) {
            boost::system::error_code ignored;
            stream.next_layer().close(ignored);
            co_return;
        }
        if (fault && fault->status) {
            answer.status = *fault->status;
        } else if (fault && fault->redirectTo) {
            answer.status = 307;
            answer.location = fault->redirectTo;
        } else if (fault && fault->oversizedBody) {
            answer.status = 200;
            answer.body.assign(*fault->oversizedBody, static_cast<std::uint8_t>('x'));
        } else {
            answer = handle(request);
        }
    }

    beast_http::response<beast_http::vector_body<std::uint8_t>> response;
    response.version(11);
    response.result(static_cast<unsigned>(answer.status));
    response.set(beast_http::field::connection, "close");
    if (answer.location) {
        response.set(beast_http::field::location, *answer.location);
    }
    if (!answer.body.empty()) {
        response.set(beast_http::field::content_type, kOctetStream);
    }
    response.body() = std::move(answer.body);
    response.prepare_payload();
    auto [writeError, written] = co_await beast_http::async_write(stream, response, useTuple);
    (void)written;
    if (!writeError && answer.status == 413) {
        // The client may still be sending the refused body: read it away (bounded)
        // so that closing does not reset the connection under the answer.
        std::array<char, 16 * 1024> sink{};
        std::size_t drained = 0;
        while (drained < 4 * options.maxRequestBodyBytes) {
            auto [drainError, count] = co_await stream.async_read_some(asio::buffer(sink), useTuple);
            if (drainError) {
                break;
            }
            drained += count;
        }
    }
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    stream.next_layer().close(ignored);
}

asio::awaitable<void> FakeBroker::Server::acceptLoop() {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(useTuple);
        if (error) {
            if (!acceptor.is_open() || error == asio::error::operation_aborted) {
                co_return;
            }
            continue;
        }
        platform::async::spawn(io.get_executor(),
                               [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                                   return serve(std::move(socket));
                               });
    }
}

FakeBroker::FakeBroker() : FakeBroker(Options{}) {}

FakeBroker::FakeBroker(Options options) : server_(std::make_unique<Server>(std::move(options))) {
    Server& server = *server_;
    const TestServerIdentity identity =
        server.authority.issueServerCertificate(server.options.hostNames, server.options.ipAddresses);
    server.tls.use_certificate_chain(asio::buffer(identity.certificatePEM));
    server.tls.use_private_key(asio::buffer(identity.privateKeyPEM), asio::ssl::context::pem);

    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    server.acceptor.open(endpoint.protocol());
    server.acceptor.set_option(tcp::acceptor::reuse_address(true));
    server.acceptor.bind(endpoint);
    server.acceptor.listen();
    port_ = server.acceptor.local_endpoint().port();

    server.work.emplace(server.io.get_executor());
    platform::async::spawn(server.io.get_executor(), [&server]() { return server.acceptLoop(); });
    server.thread = std::thread([&server] { server.io.run(); });
}

FakeBroker::~FakeBroker() {
    Server& server = *server_;
    asio::post(server.io, [&server] {
        boost::system::error_code ignored;
        server.acceptor.close(ignored);
        server.work.reset();
        server.io.stop();
    });
    server.thread.join();
}

std::string FakeBroker::origin() const {
    return "https://localhost:" + std::to_string(port_);
}

const std::string& FakeBroker::certificateAuthorityPEM() const noexcept {
    return server_->authority.certificatePEM();
}

void FakeBroker::putPacket(std::string_view realm, std::span<const std::uint8_t> requestID, Bytes packet) {
    std::lock_guard lock(server_->mutex);
    server_->packets[key(realm, requestID)] = std::move(packet);
}

void FakeBroker::putCompletion(std::string_view realm, std::span<const std::uint8_t> requestID, Bytes packet) {
    std::lock_guard lock(server_->mutex);
    server_->completions[key(realm, requestID)] = std::move(packet);
}

void FakeBroker::addFault(BrokerFault fault) {
    std::lock_guard lock(server_->mutex);
    server_->faults.push_back(std::move(fault));
}

std::size_t FakeBroker::pendingFaults() const {
    std::lock_guard lock(server_->mutex);
    return server_->faults.size();
}

std::vector<FakeBrokerRequest> FakeBroker::requests() const {
    std::lock_guard lock(server_->mutex);
    return server_->received;
}

std::size_t FakeBroker::requestCount() const {
    std::lock_guard lock(server_->mutex);
    return server_->received.size();
}

bool FakeBroker::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(server_->mutex);
    return server_->arrived.wait_for(lock, limit, [&] { return server_->received.size() >= count; });
}

std::vector<BrokerPost> FakeBroker::posts(std::string_view resource) const {
    std::lock_guard lock(server_->mutex);
    std::vector<BrokerPost> out;
    for (const auto& post : server_->accepted) {
        if (resource.empty() || post.resource == resource) {
            out.push_back(post);
        }
    }
    return out;
}

bool FakeBroker::parseAndVerifyRealmToken(std::string_view realm, std::string_view /*resource*/,
                                          std::span<const std::uint8_t> token) {
    return platform::recoverFrom<identity::VelthorIdentityError, biscuit::BiscuitError, crypto::CryptoError>(
        platform::Logger(platform::kLogCategoryRealm), "fake broker realm token", false, [&] {
            const auto rootKey = identity::signingPublicKeyFromBase58(realm);
            (void)biscuit::parseAndVerify(token, biscuit::RootPublicKey(rootKey));
            return true;
        });
}

}  // namespace velthor::testing
