// The relay client's sending and pacing, its reader and watchdog, and the
// teardown and reconnection of a broken connection.

#include <algorithm>
#include <cstring>

#include "fernhop/fernhop_log.hpp"
#include "fernhop/keys/nacl_box.hpp"
#include "fernhop/relay/derp_frame.hpp"
#include "fernhop/relay/derp_transport.hpp"
#include "fernhop/transport_error.hpp"
#include "platform/failure.hpp"

namespace velthor::fernhop {

namespace asio = boost::asio;
namespace async = platform::async;

namespace {

// The bytes of a send-packet frame beyond the packet: header and key.
constexpr std::size_t sendFrameOverhead = DERPFrame::headerSize + DERPFrame::keySize;

// Called inside the catch handler of a read, write, sleep or connection attempt
// of the client's background tasks, which go on the same way whatever failed
// (they never throw): the stream's and the client's own errors and a
// cancellation pass with at most a debug line; anything else (out of memory, a
// broken invariant) is logged by type and code first.
void recoverFromConnectionLoss(std::string_view what) noexcept {
    platform::recoverHere<TransportError>(fernhopLog(), what);
}

}  // namespace

// The packet and key are moved into the send's own coroutine, which needs them again on each
// retry.
asio::awaitable<void> DERPTransport::send(Bytes packet, Bytes destination) {
    return onActor([this, packet = std::move(packet), destination = std::move(destination)]() mutable {
        return sendIsolated(std::move(packet), std::move(destination));
    });
}

asio::awaitable<void> DERPTransport::sendIsolated(Bytes packet, Bytes destination) {
    if (destination.size() != DERPFrame::keySize) {
        throw TransportError(TransportErrorCode::invalidKey);
    }
    if (packet.size() > DERPFrame::maxPacketSize) {
        throw TransportError(TransportErrorCode::oversizedPacket);
    }
    // There is no co_await between this check and the increment, so the count cannot pass the
    // limit. Calls rejected up to here never take a place.
    if (pendingSends_ >= maxPendingSends) {
        throw TransportError(TransportErrorCode::connectionFailed, "DERP send queue is full");
    }
    ++pendingSends_;
    // Runs on the actor whichever way the send ends: its frame lives there.
    struct Slot {
        std::int64_t& count;
        ~Slot() { --count; }
    } slot{pendingSends_};

    // Each round starts over with connecting, pacing and the generation check, so a retry may well
    // go out through another node than the round before.
    for (int attempt = 0;; ++attempt) {
        co_await async::throwIfCancelled();
        std::exception_ptr failure;
        try {
            co_await ensureConnectedIsolated();
            // The local copy keeps the stream alive while this send is suspended, even if a
            // teardown resets stream_. It can be null here if the connection was lost again before
            // this coroutine resumed.
            const auto stream = stream_;
            if (!stream) {
                throw TransportError(TransportErrorCode::closed);
            }
            // Read without a suspension after stream_, so the two belong to the same connection.
            const std::uint64_t generation = generation_;
            co_await waitForTokens(packet.size() + sendFrameOverhead);
            // The wait for tokens can outlast the connection. Without this check the frame would
            // go to a stream already torn down.
            if (generation_ != generation || closed_) {
                throw TransportError(TransportErrorCode::closed);
            }
            // The frame's payload is the destination key followed by the packet. A 100-byte packet
            // makes a payload of 132 bytes and, with the 5-byte header, costs 137 tokens.
            Bytes payload;
            payload.reserve(DERPFrame::keySize + packet.size());
            payload.insert(payload.end(), destination.begin(), destination.end());
            payload.insert(payload.end(), packet.begin(), packet.end());
            std::exception_ptr writeFailure;
            try {
                co_await stream->send(encodeFrame(DERPFrame::sendPacket, payload));
            } catch (...) {
                writeFailure = std::current_exception();
            }
            // A failed write may have left part of a frame behind, after which the relay could not
            // find the next frame's start, so the connection is given up. The retry and the
            // reconnect loop may then both want a connection; the later one joins the other's
            // attempt or finds it done.
            if (writeFailure) {
                scheduleReconnect(generation, reconnectDelay);
                std::rethrow_exception(writeFailure);
            }
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        // After close() the caller gets the closed error, whatever the round itself failed with.
        if (closed_) {
            throw TransportError(TransportErrorCode::closed);
        }
        if (attempt == sendAttempts - 1) {
            std::rethrow_exception(failure);
        }
        // The shift doubles the pause: attempt 0 waits 250 ms, attempt 1 500 ms, attempt 2 1000
        // ms. Attempt 3 has already rethrown above.
        co_await clock_.sleepFor(std::chrono::milliseconds(250) * (1 << attempt));
    }
}

// Takes the tokens first and sleeps off the debt afterwards, so later sends see the debt and queue
// behind it. With a rate of 1000 bytes/s, 300 tokens and 0.2 s since the last call, a 1000-byte
// frame leaves 300 + 200 - 1000 = -500 and sleeps 0.5 s; another one right after it goes to -1500
// and sleeps 1.5 s.
asio::awaitable<void> DERPTransport::waitForTokens(std::size_t count) {
    // Without a positive rate and burst there is no pacing; this also keeps the division below
    // from a zero rate.
    if (tokenRate_ <= 0 || tokenBurst_ <= 0) {
        co_return;
    }
    const auto bytes = static_cast<double>(count);
    // The bucket never holds more than the burst, so such a frame could never be covered by saved
    // tokens.
    if (bytes > tokenBurst_) {
        throw TransportError(TransportErrorCode::oversizedPacket);
    }
    const double now = uptimeSeconds();
    // A clock reading behind tokenDate_ counts as no time passed instead of taking tokens away.
    const double elapsed = std::max(0.0, now - tokenDate_);
    tokenDate_ = now;
    tokens_ = std::min(tokens_ + elapsed * tokenRate_, tokenBurst_) - bytes;
    if (tokens_ >= 0) {
        co_return;
    }

    // In debt: sleep until the debt is repaid, in a task that close() and a
    // teardown can cancel.
    const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(-tokens_ / tokenRate_ * 1e9));
    auto nap = [clock = &clock_, delay]() -> asio::awaitable<void> { co_await clock->sleepFor(delay); };
    const auto sleeper = async::spawn(async::detail::unboundExecutor(strand()), std::move(nap));
    const std::uint64_t id = nextIdentifier();
    // Registered before the wait begins, so that closeIsolated() and scheduleReconnect() can find
    // the sleeper and cut it short.
    rateWaiters_.emplace(id, sleeper);
    std::exception_ptr failure;
    try {
        co_await sleeper.value();
    } catch (...) {
        failure = std::current_exception();
    }
    // Two cancellations are told apart. If the sending caller was cancelled, the sleeper is
    // stopped and waited for, and the cancellation goes on. If only the sleeper was cancelled, by
    // a teardown or close(), its error is rethrown and sendIsolated() retries or reports closed.
    const bool callerCancelled = co_await async::isCancelled();
    if (callerCancelled) {
        sleeper.cancel();
        co_await sleeper.finished();
    }
    // Reached on every outcome of the wait, which is why the error above is stored instead of
    // leaving at once.
    rateWaiters_.erase(id);
    if (callerCancelled) {
        throw async::TaskCancelled();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Takes count bytes from the buffer, receiving more only when it is short; a count of 0 returns
// empty without waiting. With 10 bytes buffered, incomingStart_ 5 and count 8, only 5 are left, so
// it receives: if 20 bytes arrive, the 5 used ones are dropped, 25 remain, 8 are returned and
// incomingStart_ becomes 8.
asio::awaitable<Bytes> DERPTransport::readExactly(std::size_t count, std::shared_ptr<DERPStream> stream) {
    if (stream_ != stream) {
        throw TransportError(TransportErrorCode::closed);
    }
    // incomingStart_ never exceeds the buffer's size, so the unsigned subtraction cannot wrap.
    while (incoming_.size() - incomingStart_ < count) {
        Bytes received = co_await stream->receive();
        // Checked again after the wait: the buffer may by now belong to a newer stream, and these
        // bytes must not get into it.
        if (stream_ != stream) {
            throw TransportError(TransportErrorCode::closed);
        }
        // Used bytes are erased only when more must be received, so several frames in one chunk
        // are read by moving the index alone.
        if (incomingStart_ > 0) {
            incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(incomingStart_));
            incomingStart_ = 0;
        }
        if (incoming_.empty()) {
            incoming_ = std::move(received);
        } else {
            incoming_.insert(incoming_.end(), received.begin(), received.end());
        }
    }
    const auto first = incoming_.begin() + static_cast<std::ptrdiff_t>(incomingStart_);
    Bytes taken(first, first + static_cast<std::ptrdiff_t>(count));
    incomingStart_ += count;
    if (incomingStart_ == incoming_.size()) {
        incoming_.clear();
        incomingStart_ = 0;
    }
    co_return taken;
}

// Reads one frame per round until the connection ends. Each exit after a loss goes through
// scheduleReconnect(), which cancels this very task, so the loop returns right after calling it.
asio::awaitable<void> DERPTransport::readLoop(std::shared_ptr<DERPStream> stream, std::uint64_t generation) {
    for (;;) {
        if ((co_await async::isCancelled()) || closed_ || generation_ != generation) {
            co_return;
        }
        DERPFrameHeader header;
        Bytes payload;
        std::exception_ptr failure;
        try {
            header = decodeFrameHeader(co_await readExactly(DERPFrame::headerSize, stream));
            payload = co_await readExactly(header.length, stream);
        } catch (...) {
            failure = std::current_exception();
            // A read that this transport ended itself (closed, or its stream
            // replaced) is no lost connection: no line, and no reconnect
            // (scheduleReconnect refuses it on the same grounds).
            if (!closed_ && generation_ == generation) {
                recoverFromConnectionLoss("relay read");
            }
        }
        if (failure) {
            scheduleReconnect(generation, reconnectDelay);
            co_return;
        }
        if (generation_ != generation) {
            co_return;
        }
        // Any complete frame counts as a sign of life, whatever its type, and this is the time the
        // watchdog checks.
        lastReceived_ = clock_.now();

        DERPServerFrame frame;
        try {
            frame = parseServerFrame(header.type, payload);
        } catch (const TransportError&) {
            // A frame that breaks its type's rule ends the connection, since what follows it can
            // no longer be relied on.
            scheduleReconnect(generation, reconnectDelay);
            co_return;
        }
        switch (frame.kind) {
            case DERPServerFrame::Kind::packet:
                // yield is not awaited, so a slow consumer does not hold up the reader, and pings
                // are still answered.
                continuation_.yield(DERPPacket{std::move(frame.source), std::move(frame.payload)});
                break;
            case DERPServerFrame::Kind::ping: {
                bool written = true;
                try {
                    // The pong carries the ping's own payload back. The next frame is not read
                    // until it has been written.
                    co_await stream->send(encodeFrame(DERPFrame::pong, frame.payload));
                } catch (...) {
                    written = false;
                    recoverFromConnectionLoss("relay pong");
                }
                if (!written) {
                    scheduleReconnect(generation, reconnectDelay);
                    co_return;
                }
                break;
            }
            // The connection is dropped at once and the notice only sets the pause: 5000 ms waits
            // 5 s, 90000 ms is cut to 60 s.
            case DERPServerFrame::Kind::restarting: {
                const auto notice = std::chrono::milliseconds(frame.reconnectInMilliseconds);
                scheduleReconnect(generation, std::min<Duration>(notice, maxRestartDelay));
                co_return;
            }
            // These frames have done their work by refreshing lastReceived_; a pong to the
            // watchdog's ping counts in this way.
            case DERPServerFrame::Kind::keepAlive:
            case DERPServerFrame::Kind::peerGone:
            case DERPServerFrame::Kind::pong:
            case DERPServerFrame::Kind::other:
                break;
        }
    }
}

// Silence is measured only when the sleep ends, so a dead connection may last somewhat longer than
// the limit. If the last frame came at 10 s, the check at 120 s sees 110 s and pings again; the
// one at 150 s sees 140 s and gives up.
asio::awaitable<void> DERPTransport::watchdog(std::shared_ptr<DERPStream> stream, std::uint64_t generation) {
    for (;;) {
        if ((co_await async::isCancelled()) || closed_ || generation_ != generation) {
            co_return;
        }
        bool slept = true;
        try {
            co_await clock_.sleepFor(watchdogInterval);
        } catch (...) {
            slept = false;
            recoverFromConnectionLoss("relay watchdog sleep");
        }
        if (!slept || generation_ != generation || closed_) {
            co_return;
        }
        if (clock_.now() - lastReceived_ >= silenceLimit) {
            // A cancelled watchdog leaves the reconnect to whoever cancelled it.
            if (!(co_await async::isCancelled())) {
                scheduleReconnect(generation, reconnectDelay);
            }
            co_return;
        }
        bool written = true;
        try {
            co_await stream->send(encodeFrame(DERPFrame::ping, NaClBox::randomBytes(8)));
        } catch (...) {
            written = false;
            recoverFromConnectionLoss("relay ping");
        }
        if (!written) {
            if (!(co_await async::isCancelled())) {
                scheduleReconnect(generation, reconnectDelay);
            }
            co_return;
        }
    }
}

// The single way a lost connection is torn down. The first task to report it changes generation_,
// so later reports with the old number return here and nodeIndex_ moves only one step per loss.
void DERPTransport::scheduleReconnect(std::uint64_t generation, Duration delay) {
    if (generation != generation_ || closed_) {
        return;
    }
    generation_ = nextIdentifier();
    dropStream();
    reader_.cancel();
    watchdog_.cancel();
    // These sends wait on the old connection's bucket; woken now, they retry and pay into the new
    // one's.
    for (const auto& [id, waiter] : rateWaiters_) {
        waiter.cancel();
    }
    if (!nodes_.empty()) {
        nodeIndex_ = (nodeIndex_ + 1) % nodes_.size();
    }
    // A loop still running from an earlier loss is replaced, and the new token tells the two apart
    // when they end.
    reconnect_.cancel();
    const std::uint64_t token = nextIdentifier();
    reconnectGeneration_ = token;
    auto self = shared_from_this();
    auto body = [self, token, delay]() { return self->reconnectLoop(token, delay); };
    reconnect_ = async::spawn(strand(), std::move(body));
}

// Sleeps, then connects, until it succeeds or is stopped. Starting at 250 ms, the pauses run 0.5,
// 1, 2, 4, 8, 16 s and then stay at 30 s, as 32 is capped.
asio::awaitable<void> DERPTransport::reconnectLoop(std::uint64_t token, Duration delay) {
    for (;;) {
        if (closed_ || (co_await async::isCancelled())) {
            break;
        }
        bool slept = true;
        try {
            co_await clock_.sleepFor(delay);
        } catch (...) {
            slept = false;
            recoverFromConnectionLoss("relay reconnect sleep");
        }
        if (!slept) {
            break;
        }
        bool connected = true;
        try {
            // Returns at once if a send has already restored the connection during the sleep.
            co_await ensureConnectedIsolated();
        } catch (...) {
            // Every failed attempt is retried; one that is not the stream's or
            // the handshake's error leaves an error line each time.
            connected = false;
            recoverFromConnectionLoss("relay reconnect");
        }
        if (connected) {
            break;
        }
        // The lower bound matters after a restart notice of 0 ms, since doubling zero would retry
        // without any pause. After a 60 s notice the next pause is 30 s.
        delay = std::min<Duration>(maxReconnectDelay, std::max<Duration>(reconnectDelay, 2 * delay));
        if (closed_ || (co_await async::isCancelled())) {
            break;
        }
    }
    // Only the current loop clears the handle; a replaced one would otherwise wipe out its
    // successor's.
    if (reconnectGeneration_ == token) {
        reconnect_ = Task();
    }
}

}  // namespace velthor::fernhop
