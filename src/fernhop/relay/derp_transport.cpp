// The relay client's construction, connection attempts, handshake and close.
// Sending, receiving and reconnection are in derp_transport_io.cpp.

#include "fernhop/relay/derp_transport.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "fernhop/keys/nacl_box.hpp"
#include "fernhop/relay/derp_frame.hpp"
#include "fernhop/transport_error.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;
namespace async = platform::async;

// Builds the relay client, takes it from no connection to one with a running reader and watchdog,
// and shuts it down for good. A caller enters through ensureConnected(), which starts or joins a
// single attempt; the attempt walks the nodes, and each try opens a stream, runs the handshake
// under a deadline and starts the two background tasks last. These steps share stream_, incoming_
// and generation_ on the actor. A co_await can let other actor work run in between, so taking over
// or giving up a connection draws a new generation_, by which older work learns that the
// connection is no longer its own.
DERPTransport::DERPTransport(const std::vector<DERPNode>& nodes, SecretBytes privateKey,
                             std::optional<Bytes> publicKey, Dependencies dependencies)
    : DERPTransport(nodes, std::move(privateKey), std::move(publicKey), std::move(dependencies),
                    async::makeStream<DERPPacket>(async::StreamBuffering::keepingNewest(packetBufferSize))) {}

// Takes the packet stream as a ready pair so that its reading and writing ends can be moved into
// two separate members. dependencies.clock must be set, since it is dereferenced here and kept by
// reference, so the clock has to outlive the client; trust and resolver fall back to the system's
// when null.
DERPTransport::DERPTransport(const std::vector<DERPNode>& nodes, SecretBytes privateKey,
                             std::optional<Bytes> publicKey, Dependencies dependencies,
                             platform::async::StreamPair<DERPPacket> packets)
    : Actor(dependencies.executor),
      clock_(*dependencies.clock),
      executor_(dependencies.executor),
      trust_(dependencies.trust ? std::move(dependencies.trust) : DERPTrust::systemStore()),
      resolver_(dependencies.resolver ? std::move(dependencies.resolver) : http::systemNameResolver()),
      packets_(std::move(packets.stream)),
      continuation_(std::move(packets.writer)),
      privateKey_(std::move(privateKey)),
      publicKey_(std::move(publicKey)) {
    // The list may end up empty here; that is reported only by connect(), as invalidEndpoint.
    std::copy_if(nodes.begin(), nodes.end(), std::back_inserter(nodes_),
                 [](const DERPNode& node) { return !node.stunOnly; });
    // One counter numbers generations, attempts, reconnect tokens and rate waiters, so no two of
    // them share a value. A new client has generation_ 1 and reconnectGeneration_ 2; its first
    // attempt then gets id 3 and its first connection generation 4.
    generation_ = nextIdentifier();
    reconnectGeneration_ = nextIdentifier();
    lastReceived_ = clock_.now();
    tokenDate_ = uptimeSeconds();
}

// The client must be owned by a shared_ptr, because connecting and reconnecting call
// shared_from_this().
std::shared_ptr<DERPTransport> DERPTransport::make(const std::vector<DERPNode>& nodes, SecretBytes privateKey,
                                                   Dependencies dependencies, std::optional<Bytes> publicKey) {
    return std::make_shared<DERPTransport>(nodes, std::move(privateKey), std::move(publicKey),
                                           std::move(dependencies));
}

// Only differences between two results mean anything, as the clock's epoch is arbitrary; the token
// bucket uses them to work out its refill.
double DERPTransport::uptimeSeconds() const {
    return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

// Cancels before letting go, because a suspended reader or sender holds its own shared_ptr and a
// reset alone would not end its wait. The buffer goes too: its bytes belong to this stream and
// would be misread as the start of the next one.
void DERPTransport::dropStream() {
    if (stream_) {
        stream_->cancel();
        stream_.reset();
    }
    incoming_.clear();
    incomingStart_ = 0;
}

// The work is in ensureConnectedIsolated(), which sendIsolated() and reconnectLoop() call directly
// because they already run on the actor.
asio::awaitable<void> DERPTransport::ensureConnected() {
    return onActor([this]() { return ensureConnectedIsolated(); });
}

asio::awaitable<void> DERPTransport::close() {
    return isolated([this] { closeIsolated(); });
}

asio::awaitable<DERPTransport::Status> DERPTransport::status() const {
    return isolated([this] {
        Status status;
        status.nodeIndex = nodeIndex_;
        status.pendingSends = pendingSends_;
        status.rateWaiters = rateWaiters_.size();
        // connect(node) sets stream_ before the handshake, so a stream alone does not yet mean a
        // usable connection.
        status.connected = stream_ && !connecting_;
        status.connecting = connecting_.has_value();
        status.reconnecting = reconnect_ && !reconnect_.isFinished();
        status.closed = closed_;
        status.tokenRate = tokenRate_;
        status.tokenBurst = tokenBurst_;
        status.lastReceived = lastReceived_;
        return status;
    });
}

// The order of the checks matters: connecting_ is looked at before stream_, since during an
// attempt stream_ already holds a connection whose handshake is unfinished. Returning on stream_
// first would let a send write into the middle of the handshake.
asio::awaitable<void> DERPTransport::ensureConnectedIsolated() {
    co_await async::throwIfCancelled();
    if (closed_) {
        throw TransportError(TransportErrorCode::closed);
    }
    if (connecting_) {
        co_await joinAttempt(*connecting_);
        co_return;
    }
    if (stream_) {
        co_return;
    }
    auto self = shared_from_this();
    auto body = [self]() { return self->connect(); };
    // No co_await lies between the checks above and storing the attempt, so two callers cannot
    // both start one.
    const Attempt attempt{nextIdentifier(), async::spawn(strand(), std::move(body))};
    connecting_ = attempt;
    std::exception_ptr failure;
    try {
        co_await joinAttempt(attempt);
    } catch (...) {
        // The error is held back so that the caller that started the attempt clears connecting_ on
        // success and failure alike; joiners never clear it.
        failure = std::current_exception();
    }
    finishConnecting(attempt.id);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Waits for the attempt's task. A waiter cancelled meanwhile cancels the attempt
// (for every waiter) and disowns its half-made connection.
asio::awaitable<void> DERPTransport::joinAttempt(Attempt attempt) {
    // co_await is not allowed inside a catch handler, so the error is stored and the cancellation
    // check follows outside.
    std::exception_ptr failure;
    try {
        co_await attempt.task.value();
    } catch (...) {
        failure = std::current_exception();
    }
    // The caller's own cancellation wins over the attempt's result. An attempt that has already
    // finished is left as it is, so a connection it made stays up for others.
    if (co_await async::isCancelled()) {
        if (!attempt.task.isFinished()) {
            attempt.task.cancel();
            abandonConnecting(attempt.id);
            // Until the attempt has ended, `connecting` keeps it: a caller that
            // comes meanwhile joins it and shares its end, instead of starting
            // a second attempt beside the one still unwinding.
            co_await attempt.task.finished();
        }
        throw async::TaskCancelled();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The id keeps a late caller from clearing an attempt newer than its own.
void DERPTransport::finishConnecting(std::uint64_t id) {
    if (connecting_ && connecting_->id == id) {
        connecting_.reset();
    }
}

// Leaves connecting_ in place and only takes the connection away. With a new generation_, the
// failing connect(node) sees that the shared fields are no longer its own and leaves them alone.
void DERPTransport::abandonConnecting(std::uint64_t id) {
    if (!connecting_ || connecting_->id != id) {
        return;
    }
    generation_ = nextIdentifier();
    dropStream();
    reader_.cancel();
    watchdog_.cancel();
}

// Walks the nodes round-robin from nodeIndex_, which stays on the node that worked. With three
// nodes and nodeIndex_ 2 it tries 2, 0, 1; if all fail, the index is back at 2 and the last node's
// error is thrown.
asio::awaitable<void> DERPTransport::connect() {
    if (nodes_.empty()) {
        throw TransportError(TransportErrorCode::invalidEndpoint);
    }
    // connect(node) and handshake() hold a reference to an element across their suspensions; this
    // copy lives in the coroutine's frame until they are done.
    const std::vector<DERPNode> nodes = nodes_;
    for (std::size_t tried = 1;; ++tried) {
        // Checked on every round, because closing makes the current try fail and the loop would
        // otherwise go on to the next node.
        if (closed_) {
            throw TransportError(TransportErrorCode::closed);
        }
        co_await async::throwIfCancelled();
        std::exception_ptr failure;
        try {
            co_await connect(nodes[nodeIndex_ % nodes.size()]);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            co_return;
        }
        nodeIndex_ = (nodeIndex_ + 1) % nodes.size();
        if (tried >= nodes.size()) {
            std::rethrow_exception(failure);
        }
    }
}

asio::awaitable<void> DERPTransport::connect(const DERPNode& node) {
    if (privateKey_.size() != NaClBox::keySize) {
        throw TransportError(TransportErrorCode::invalidKey);
    }
    // The stream shares the actor's strand: its completions land where the
    // client's tasks run, with no hop in between.
    auto stream = DERPStream::make(node, {strand(), &clock_, trust_, resolver_});
    // The stream is published before the handshake so that close() and an abandoned attempt can
    // cancel it, and because readExactly() refuses a stream that is not stream_.
    const std::uint64_t generation = nextIdentifier();
    generation_ = generation;
    stream_ = stream;
    incoming_.clear();
    incomingStart_ = 0;

    // The deadline works by cancelling the stream, so an overrun surfaces as a failure of the
    // stream call the handshake is waiting in, and connect() moves on to the next node.
    auto expire = [stream, clock = &clock_]() -> asio::awaitable<void> {
        const bool expired = co_await clock->sleepForUnlessCancelled(handshakeTimeout);
        if (expired) stream->cancel();  // else the handshake ended first
    };
    const auto timer = async::spawn(async::detail::unboundExecutor(strand()), std::move(expire));

    std::exception_ptr failure;
    try {
        co_await handshake(node, stream, generation);
    } catch (...) {
        failure = std::current_exception();
    }
    // Needed on success too: a timer left running would cancel the stream of a connection already
    // in use.
    timer.cancel();
    if (failure) {
        stream->cancel();
        // Its own stream is always cancelled, but the shared fields are reset only while they
        // still belong to this try.
        if (generation_ == generation) {
            stream_.reset();
            incoming_.clear();
            incomingStart_ = 0;
        }
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> DERPTransport::handshake(const DERPNode& node, std::shared_ptr<DERPStream> stream,
                                               std::uint64_t generation) {
    co_await stream->start();
    co_await async::throwIfCancelled();

    const std::string request = derpUpgradeRequest(node.hostName);
    co_await stream->send(Bytes(request.begin(), request.end()));

    // The response head, then whatever followed it as the start of the frames.
    std::size_t headEnd = 0;
    // The head may arrive in pieces, so the search runs over everything gathered so far.
    for (;;) {
        const Bytes received = co_await stream->receive();
        incoming_.insert(incoming_.end(), received.begin(), received.end());
        if (const auto end = findResponseHeadEnd(incoming_)) {
            headEnd = *end;
            break;
        }
    }
    // headEnd lies just past the blank line that closes the head, and the 4 bytes cut off are its
    // CRLF CRLF. If 150 bytes came and headEnd is 120, the check sees the first 116 and the last
    // 30 are already frame data, which readExactly() hands out first.
    checkUpgradeResponse(ByteView(incoming_).first(headEnd - 4));
    incomingStart_ = headEnd;

    const Bytes keyHeader = co_await readExactly(DERPFrame::headerSize, stream);
    const DERPFrameHeader keyFrame = decodeFrameHeader(keyHeader);
    const Bytes serverKey = parseServerKey(keyFrame.type, co_await readExactly(keyFrame.length, stream));

    // The nonce must be fresh each time: the same pair of keys gives the same box key, and a nonce
    // must not repeat under one key.
    const Bytes nonce = NaClBox::randomBytes(NaClBox::nonceSize);
    // Handshakes run one at a time on the actor: the first one derives it.
    if (!publicKey_) publicKey_ = NaClBox::publicKey(privateKey_);
    const Bytes& publicKey = *publicKey_;
    // One box key for the client's box and the server's answer.
    const SecretBytes boxKey = NaClBox::sharedKey(serverKey, privateKey_);
    const Bytes sealed = NaClBox::sealWithKey(base::asBytes(DERPFrame::clientInfoJSON), nonce, boxKey);
    // The payload is the public key, the nonce, then the sealed box; the server needs the first
    // two in the clear to open the third.
    Bytes clientInfo = publicKey;
    clientInfo.insert(clientInfo.end(), nonce.begin(), nonce.end());
    clientInfo.insert(clientInfo.end(), sealed.begin(), sealed.end());
    co_await stream->send(encodeFrame(DERPFrame::clientInfo, clientInfo));

    const Bytes infoHeader = co_await readExactly(DERPFrame::headerSize, stream);
    const DERPFrameHeader infoFrame = decodeFrameHeader(infoHeader);
    const Bytes info = co_await readExactly(infoFrame.length, stream);
    // The length check also protects the split below, which needs a whole nonce and at least a tag
    // after it.
    if (infoFrame.type != DERPFrame::serverInfo || info.size() < NaClBox::nonceSize + NaClBox::tagSize) {
        throw TransportError(TransportErrorCode::malformedPacket);
    }
    const ByteView infoView(info);
    const Bytes plaintext =
        NaClBox::openWithKey(infoView.subspan(NaClBox::nonceSize), infoView.first(NaClBox::nonceSize), boxKey);
    const DERPTokenBucket bucket = parseServerInfo(base::asText(plaintext));
    // The bucket starts full and refills from this moment, so nothing carries over from an earlier
    // connection, neither debt nor credit.
    tokenRate_ = bucket.rate;
    tokenBurst_ = bucket.burst;
    tokens_ = bucket.burst;
    tokenDate_ = uptimeSeconds();
    lastReceived_ = clock_.now();

    // close() or an abandoned attempt may have changed generation_ during the waits above.
    if (generation_ != generation || closed_) {
        throw TransportError(TransportErrorCode::closed);
    }
    co_await async::throwIfCancelled();
    static constexpr std::uint8_t preferred[1] = {1};
    co_await stream->send(encodeFrame(DERPFrame::notePreferred, preferred));

    // The reader starts only after the handshake's last read, since both consume incoming_ and
    // would take each other's bytes.
    auto self = shared_from_this();
    auto read = [self, stream, generation]() { return self->readLoop(stream, generation); };
    auto watch = [self, stream, generation]() { return self->watchdog(stream, generation); };
    reader_ = async::spawn(strand(), std::move(read));
    watchdog_ = async::spawn(strand(), std::move(watch));
}

// Runs without suspending, so other work on the actor sees the client either open or fully closed.
// A second call does nothing.
void DERPTransport::closeIsolated() {
    if (closed_) {
        return;
    }
    closed_ = true;
    generation_ = nextIdentifier();
    // connecting_ is not cleared here; the caller that started the attempt does that once the task
    // has ended.
    if (connecting_) {
        connecting_->task.cancel();
    }
    reconnect_.cancel();
    reader_.cancel();
    watchdog_.cancel();
    // The entries stay in the map, as each waitForTokens() removes its own when it wakes.
    for (const auto& [id, waiter] : rateWaiters_) {
        waiter.cancel();
    }
    if (stream_) {
        stream_->cancel();
        stream_.reset();
    }
    continuation_.finish();
}

}  // namespace velthor::fernhop
