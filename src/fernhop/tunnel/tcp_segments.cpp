// The TCP segment machinery of the stack: passive opens, the arrival of a
// segment in each phase, acknowledgements with slow start and congestion
// avoidance, fast retransmit, the out-of-order queue, the send path within
// the congestion and peer windows, resets for segments without a connection
// and the 100 ms timer step (retransmission, zero-window probes, lingering).
//
// Everything here is synchronous and runs on the stack's strand; packets
// leave through the bounded output queue, so nothing waits for the network.
// One plain TCP: MSS 1,220 (every packet fits 1,280 bytes), a 65,535-byte
// window without scaling, no SACK, no timestamps, only the MSS option.

#include <algorithm>
#include <cstring>

#include "crypto/random.hpp"
#include "fernhop/tunnel/ip_stack.hpp"
#include "fernhop/tunnel/packet.hpp"

namespace velthor::fernhop {

namespace {

using Code = FernhopTransportErrorCode;
namespace flag = packet::tcp_flag;

// a before b, modulo 2^32.
bool seqBefore(std::uint32_t a, std::uint32_t b) noexcept {
    // The signed view of the difference gives the order across the wrap: for a = 0xFFFFFFF0 and b
    // = 0x10 it is -32, so a comes first. This works only while the two numbers are less than 2^31
    // apart.
    return static_cast<std::int32_t>(a - b) < 0;
}
bool seqAfter(std::uint32_t a, std::uint32_t b) noexcept {
    return static_cast<std::int32_t>(b - a) < 0;
}

// Sequence numbers occupied: the payload plus one for SYN or FIN (one even
// when both are set).
std::uint32_t occupied(std::uint8_t flags, std::size_t payload) noexcept {
    return static_cast<std::uint32_t>(payload) + ((flags & (flag::syn | flag::fin)) != 0 ? 1U : 0U);
}

std::uint32_t randomSequence() {
    std::uint8_t bytes[4];
    crypto::fillRandom(bytes);
    std::uint32_t value = 0;
    // The copy takes the bytes in host order, which does not matter because each bit is random.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

int boundedMSS(ByteView segment, std::size_t headerLength) {
    return packet::parseMSSOption(segment, headerLength);
}

}  // namespace

SocketID IPStack::insertConnection(TCPState state) {
    // Any ID the caller left in the state is replaced. The copy taken here outlives the move into
    // the map below.
    state.id = SocketID::random();
    const SocketID id = state.id;
    // The key has to be read before the state is moved from. Both maps must agree: deliverTCP goes
    // from flow to ID to record, and abort removes both entries.
    flows_[state.key] = id;
    connections_.emplace(id, std::move(state));
    return id;
}

// The pointer leads into the stored record, so it must not be kept across a step that may erase
// the connection; the fuzz target looks it up again after each step.
const IPStack::TCPState* IPStack::connection(const SocketID& id) const {
    const auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : &found->second;
}

IPStack::TCPState& IPStack::newConnection(const FlowKey& key, Phase phase, TimePoint now) {
    TCPState state;
    state.key = key;
    state.phase = phase;
    // Equal numbers mean nothing is in flight. The SYN or SYN+ACK sent next through sendSegment
    // takes this first number.
    state.sendUnacknowledged = state.sendNext = randomSequence();
    state.lastActivity = now;
    const SocketID id = insertConnection(std::move(state));
    startTimer();
    // The local state was moved from, so the caller gets the stored record, which it goes on to
    // fill in.
    return connections_.at(id);
}

FernhopConnection IPStack::handleFor(const TCPState& state) {
    return FernhopConnection(ownAddress_, state.key.peer, state.key.localPort, state.key.remotePort,
                             shared_from_this(), state.id);
}

// Out-of-order pieces count against the capacity like readable bytes: with 30,000 bytes buffered
// and 5,000 held in pieces, 30,535 are left. The result never exceeds 65,535, so the casts to the
// 16-bit header field lose nothing.
std::uint32_t IPStack::receiveWindow(const TCPState& state) {
    std::size_t held = state.buffer.size();
    for (const Incoming& piece : state.incoming) held += piece.payload.size();
    return held >= kReceiveCapacity ? 0 : kReceiveCapacity - static_cast<std::uint32_t>(held);
}

// ---- Output ----

void IPStack::transmit(const TCPState& state, const Segment& segment) {
    // Sequence, flags and payload come from the queued segment, but acknowledgement and window are
    // read now, so a retransmission carries the current receive state and not that of its first
    // sending.
    const packet::TCPSegmentFields fields{state.key.localPort,
                                          state.key.remotePort,
                                          segment.sequence,
                                          state.receiveNext,
                                          segment.flags,
                                          static_cast<std::uint16_t>(receiveWindow(state))};
    enqueueOutput(packet::makeTCPPacket(ownAddress_, state.key.peer, fields, segment.payload));
}

// A bare segment takes no sequence number and is not queued, so it is never retransmitted. The
// sequence is a parameter because the window probe in tick() deliberately uses an old one.
void IPStack::sendBare(const TCPState& state, std::uint32_t sequence) {
    const packet::TCPSegmentFields fields{state.key.localPort, state.key.remotePort,
                                          sequence,            state.receiveNext,
                                          flag::ack,           static_cast<std::uint16_t>(receiveWindow(state))};
    enqueueOutput(packet::makeTCPPacket(ownAddress_, state.key.peer, fields, {}));
}

void IPStack::sendACK(const TCPState& state) {
    sendBare(state, state.sendNext);
}

// Whatever occupies sequence numbers has to leave through here: the segment joins the
// retransmission queue at sendNext, which keeps the queue contiguous, and stays there until
// acknowledge() removes it.
void IPStack::sendSegment(TCPState& state, std::uint8_t flags, Bytes payload, TimePoint now) {
    Segment segment{state.sendNext, flags, std::move(payload), now, 0};
    // The size is read from the segment because the payload parameter has already been moved from.
    state.sendNext += occupied(flags, segment.payload.size());
    state.segments.push_back(std::move(segment));
    transmit(state, state.segments.back());
}

// Cuts waiting writes into segments, in order, as far as both windows allow. It can be called at
// any time: each write remembers its offset, so a later call resumes where this one stopped.
void IPStack::sendPending(TCPState& state, TimePoint now) {
    if (state.phase != Phase::established) return;
    const std::size_t count = state.writes.size();
    for (std::size_t i = 0; i < count; ++i) {
        WriteWaiter& write = state.writes[i];
        while (write.offset < write.data.size()) {
            const std::int64_t inFlight = static_cast<std::uint32_t>(state.sendNext - state.sendUnacknowledged);
            // The result can be negative, hence the signed 64-bit type: after a timeout has cut
            // the congestion window to 1,220 with 5,000 bytes in flight it is -3,780, and nothing
            // is sent. With windows of 12,200 and 5,000 and 4,000 bytes in flight, 1,000 bytes may
            // go.
            const std::int64_t usable =
                std::min<std::int64_t>(state.congestionWindow, state.remoteWindow) - inFlight;
            if (usable <= 0) return;  // no FIN either: it follows the data
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(
                {usable, state.mss, static_cast<std::int64_t>(write.data.size() - write.offset)}));
            const auto from = write.data.begin() + static_cast<std::ptrdiff_t>(write.offset);
            // The offset moves on before the segment is sent; the iterator taken above still marks
            // where this chunk starts.
            write.offset += chunk;
            sendSegment(state, flag::psh | flag::ack, Bytes(from, from + static_cast<std::ptrdiff_t>(chunk)), now);
        }
        // The end is set once, when the last byte has been cut into a segment. acknowledge()
        // completes the write when this number is reached, so later passes over the same write
        // must not move it.
        if (!write.end) write.end = state.sendNext;
    }
    // The FIN waits for one free byte of the peer's window, not for the
    // congestion window.
    if (state.writeClosed && !state.finSequence &&
        static_cast<std::uint32_t>(state.sendNext - state.sendUnacknowledged) < state.remoteWindow) {
        // Recording the number keeps a second FIN from being sent and lets acknowledge() recognise
        // the acknowledgement that covers it. A lost FIN is repeated from the queue like data.
        state.finSequence = state.sendNext;
        sendSegment(state, flag::fin | flag::ack, {}, now);
    }
}

void IPStack::sendReset(const TunnelAddress& peer, const packet::TCPSegmentFields& answered, std::size_t length) {
    if ((answered.flags & flag::rst) != 0) return;  // a reset is never answered
    packet::TCPSegmentFields reset{answered.destinationPort, answered.sourcePort, 0, 0, 0, 0};
    if ((answered.flags & flag::ack) != 0) {
        // The sender expects its acknowledgement number next, so the reset takes it as its
        // sequence.
        reset.sequence = answered.acknowledgement;
        reset.flags = flag::rst;
    } else {
        // Without an acknowledgement to borrow from, the reset keeps sequence 0 and acknowledges
        // the whole segment: a SYN at 1000 with no payload gives 1001. SYN and FIN count
        // separately here, unlike in occupied().
        reset.acknowledgement = answered.sequence + static_cast<std::uint32_t>(length) +
                                ((answered.flags & flag::fin) != 0 ? 1U : 0U) +
                                ((answered.flags & flag::syn) != 0 ? 1U : 0U);
        reset.flags = flag::rst | flag::ack;
    }
    enqueueOutput(packet::makeTCPPacket(ownAddress_, peer, reset, {}));
}

void IPStack::refuseSegment(ByteView peer, ByteView segment) {
    // transportChecksum and the copy into a TunnelAddress below work on 16-byte IPv6 addresses, so
    // other lengths end here.
    if (closed_ || address_.size() != 16 || peer.size() != 16) return;
    // The unspecified address and multicast addresses (first byte 0xFF) cannot be the source of a
    // TCP connection, so they get no answer.
    if (std::all_of(peer.begin(), peer.end(), [](std::uint8_t b) { return b == 0; }) || peer[0] == 0xFF) return;
    if (segment.size() < packet::kTCPHeaderSize || segment.size() > 65535) return;
    // The upper four bits of byte 12 give the header length in 32-bit words: 0x50 means 5 words,
    // 20 bytes. A value below the fixed header or beyond the segment is refused.
    const std::size_t headerLength = static_cast<std::size_t>(segment[12] >> 4) * 4;
    if (headerLength < packet::kTCPHeaderSize || headerLength > segment.size()) return;
    // The sum runs over the segment with its checksum field included, so an intact segment gives
    // 0.
    if (packet::transportChecksum(peer, address_, packet::kProtocolTCP, segment) != 0) return;
    const auto header = packet::parseTCPHeader(segment);  // refuses zero ports
    if (!header) return;
    TunnelAddress source{};
    std::copy(peer.begin(), peer.end(), source.begin());
    sendReset(source, header->fields, header->payload.size());
}

// ---- Input ----

void IPStack::deliverTCP(ByteView segment, const TunnelAddress& source) {
    const auto header = packet::parseTCPHeader(segment);
    if (!header) return;
    const packet::TCPSegmentFields& fields = header->fields;
    const TimePoint now = clock_.now();
    // The key is written from this side's view: the segment's destination port is the local port
    // and its source port the remote one.
    const auto flow = flows_.find(FlowKey{source, fields.destinationPort, fields.sourcePort});
    const auto found = flow == flows_.end() ? connections_.end() : connections_.find(flow->second);
    if (found == connections_.end()) {
        segmentWithoutConnection(*header, segment, source, now);
        return;
    }
    TCPState& state = found->second;
    state.lastActivity = now;  // acceptable or not
    if (state.phase == Phase::synSent) {
        synSentSegment(state, *header, segment, now);
        return;
    }

    const std::uint32_t seq = fields.sequence;
    const std::uint32_t ack = fields.acknowledgement;
    const ByteView payload = header->payload;
    const bool fin = (fields.flags & flag::fin) != 0;
    const bool syn = (fields.flags & flag::syn) != 0;

    if ((fields.flags & flag::rst) != 0) {
        // Once both directions have ended, a late reset must not erase the record, which may still
        // hold bytes the application has not read.
        if (state.readEOF && state.finAcknowledged) return;
        // Only a reset at exactly the next expected number ends the connection. The record is gone
        // after abort, so nothing below may touch state.
        if (seq == state.receiveNext) {
            abort(state.id, Code::connectionReset, false);
        } else {
            sendACK(state);  // an early or stray reset gets an acknowledgement
        }
        return;
    }
    if (syn) {
        if (state.phase == Phase::synReceived && seq + 1 == state.receiveNext) {
            // The peer repeats its SYN: the SYN+ACK again, its retry count kept.
            if (!state.segments.empty()) transmit(state, state.segments.front());
        } else {
            sendACK(state);
        }
        return;
    }
    // From here on each segment carries a valid acknowledgement field, which the steps below rely
    // on.
    if ((fields.flags & flag::ack) == 0) return;
    // A segment at exactly receiveNext passes even with a zero window, so its acknowledgement and
    // window still count while the buffer is full. Others must start inside the window and not end
    // before receiveNext: with receiveNext at 1000, 100 bytes from 900 pass and 99 do not.
    if (seq != state.receiveNext) {
        const std::uint32_t window = receiveWindow(state);
        const bool acceptable = window > 0 && seqBefore(seq, state.receiveNext + window) &&
                                !seqBefore(seq + occupied(fields.flags, payload.size()), state.receiveNext);
        if (!acceptable) {
            sendACK(state);
            return;
        }
    }
    // This check comes before the acknowledgement is used anywhere, since an invalid number must
    // not change the phase, the windows or the queue.
    if (seqAfter(ack, state.sendNext)) {  // acknowledges what was never sent
        sendACK(state);
        return;
    }
    if (state.phase == Phase::synReceived) {
        // The only thing sent in this phase is the SYN+ACK, so the handshake completes only when
        // the acknowledgement equals sendNext.
        if (ack != state.sendNext) return;
        state.phase = Phase::established;
        const auto listener = state.listener ? listeners_.find(*state.listener) : listeners_.end();
        // The listener was closed between the SYN and this segment, so nobody can accept the
        // connection and the peer gets a reset.
        if (listener == listeners_.end()) {
            abort(state.id, Code::closed, true);
            return;
        }
        offerToListener(listener->second, state);
    }

    // Window update from the newest segment.
    const std::uint32_t previousWindow = state.remoteWindow;
    // Segments can arrive out of order, and an older one must not bring back an outdated window. A
    // zero window restored this way would stop sendPending until the next update.
    if (seqBefore(state.windowSequence, seq) ||
        (state.windowSequence == seq && !seqAfter(state.windowAck, ack))) {
        state.remoteWindow = fields.window;
        state.windowSequence = seq;
        state.windowAck = ack;
    }
    if (ack == state.sendUnacknowledged && payload.empty() && !fin && state.remoteWindow == previousWindow &&
        !state.segments.empty()) {
        // Fast retransmit on the third duplicate; later ones wait for a new
        // acknowledgement.
        if (++state.duplicateACKs == 3) {
            // Half the window, but at least two segments: 10,000 becomes 5,000, while 3,000
            // becomes 2,440 with an MSS of 1,220. Setting the threshold to the same value makes
            // the growth continue in congestion avoidance.
            const int reduced = std::max(state.congestionWindow / 2, 2 * state.mss);
            state.slowStartThreshold = reduced;
            state.congestionWindow = reduced;
            transmit(state, state.segments.front());
        }
    } else if (seqAfter(ack, state.sendUnacknowledged)) {
        acknowledge(state, ack, now);
    }
    if (!payload.empty() || fin) {
        receiveData(state, seq, payload, fin, now);
        // Sent even when receiveData kept nothing, so that a peer repeating old data or sending
        // beyond the window learns the current position.
        sendACK(state);
    }
    // Comes last because the acknowledgement may have freed congestion window and the update may
    // have opened the peer's window, both of which limit what can go out.
    sendPending(state, now);
}

void IPStack::synSentSegment(TCPState& state, const packet::TCPHeader& header, ByteView segment, TimePoint now) {
    const packet::TCPSegmentFields& fields = header.fields;
    // Anything but an acknowledgement of our SYN is dropped; payload and FIN
    // on the SYN+ACK are not taken (the peer sends them again).
    if ((fields.flags & flag::ack) == 0 || fields.acknowledgement != state.sendNext) return;
    // A reset counts here only after its acknowledgement has matched our SYN; then it means the
    // port refused the connection.
    if ((fields.flags & flag::rst) != 0) {
        abort(state.id, Code::connectionRefused, false);
        return;
    }
    if ((fields.flags & flag::syn) == 0) return;
    // The SYN occupies one number, so the peer's first data byte follows it.
    state.receiveNext = fields.sequence + 1;
    state.remoteWindow = fields.window;
    state.windowSequence = fields.sequence;
    state.windowAck = fields.acknowledgement;
    state.mss = boundedMSS(segment, header.headerLength);
    state.phase = Phase::established;
    // Removes our SYN from the queue, without which it would be retransmitted. The MSS must
    // already be set, since the window growth in there uses it.
    acknowledge(state, fields.acknowledgement, now);
    sendACK(state);
    // The waiter is taken out of the record before it is resumed, so a later abort cannot resume
    // the same call again.
    const auto waiter = std::move(state.connect);
    state.connect = {};
    if (waiter) waiter.resume(handleFor(state));
}

void IPStack::segmentWithoutConnection(const packet::TCPHeader& header, ByteView segment,
                                       const TunnelAddress& source, TimePoint now) {
    const packet::TCPSegmentFields& fields = header.fields;
    // Only a SYN without FIN, RST or ACK can open a connection. Other flags such as PSH are masked
    // out and do not matter.
    const std::uint8_t control = fields.flags & (flag::fin | flag::syn | flag::rst | flag::ack);
    const auto port = control == flag::syn ? listenPorts_.find(fields.destinationPort) : listenPorts_.end();
    const auto listener = port == listenPorts_.end() ? listeners_.end() : listeners_.find(port->second);
    if (listener == listeners_.end()) {
        sendReset(source, fields, header.payload.size());
        return;
    }
    const SocketID listenerID = listener->first;
    // A connection its application has closed is no longer the listener's,
    // though it stays in the stack until it finishes or times out. The
    // realm link's sender leaves once its own FIN is acknowledged, so the
    // receiver's FIN is never answered and every message's connection
    // lingers for the retransmission limit; counted here, they made the link
    // refuse every message after 256 within that time. The stack's own limit
    // still counts them.
    const std::size_t ofListener = static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(), [&](const auto& entry) {
            return entry.second.listener == listenerID && !entry.second.applicationClosedAt;
        }));
    // The three limits cover different things: connections waiting for an accept, all connections
    // of the stack, and those of this listener. Reaching one of them refuses the SYN at once
    // instead of leaving the peer to retry.
    if (listener->second.pending.size() >= kPendingAcceptLimit || connections_.size() >= kConnectionLimit ||
        ofListener >= kListenerConnectionLimit) {
        sendReset(source, fields, header.payload.size());
        return;
    }
    TCPState& state = newConnection(FlowKey{source, fields.destinationPort, fields.sourcePort},
                                    Phase::synReceived, now);
    state.listener = listenerID;
    state.receiveNext = fields.sequence + 1;
    state.windowSequence = fields.sequence;
    state.remoteWindow = fields.window;
    state.mss = boundedMSS(segment, header.headerLength);
    // The receive fields and the window have to be set before this, because the SYN+ACK carries
    // receiveNext and the advertised window.
    sendSegment(state, flag::syn | flag::ack, {}, now);  // a payload on the SYN is not taken
}

void IPStack::offerToListener(ListenerState& listener, const TCPState& state) {
    FernhopConnection handle = handleFor(state);
    // Each waiter leaves the list before it is tried, so a cancelled one is skipped for good. If
    // none takes the handle, the ID is queued in pending, from which abort() and closeListener()
    // also work.
    while (!listener.waiters.empty()) {
        auto waiter = std::move(listener.waiters.front());
        listener.waiters.erase(listener.waiters.begin());
        if (waiter.second.tryResume(handle)) return;  // else its caller was cancelled meanwhile
    }
    listener.pending.push_back(state.id);
}

void IPStack::acknowledge(TCPState& state, std::uint32_t ack, TimePoint now) {
    if (seqBefore(ack, state.sendUnacknowledged) || seqAfter(ack, state.sendNext)) return;
    const std::uint32_t acked = ack - state.sendUnacknowledged;
    state.sendUnacknowledged = ack;
    state.duplicateACKs = 0;
    // Progress ends the backoff, so the next loss is again noticed after the initial delay.
    state.retransmitDelay = kInitialRetransmitDelay;

    // The queue is in sequence order: whole segments leave from the front,
    // and a partly acknowledged first segment keeps only its rest.
    while (!state.segments.empty()) {
        const Segment& first = state.segments.front();
        // A segment goes only when its last number is covered, the one for SYN or FIN included.
        if (seqAfter(first.sequence + occupied(first.flags, first.payload.size()), ack)) break;
        state.segments.erase(state.segments.begin());
    }
    if (!state.segments.empty()) {
        Segment& first = state.segments.front();
        const std::uint32_t covered = ack - first.sequence;
        // With a first segment of 1,220 bytes at 1000 and an acknowledgement of 1500, 500 bytes go
        // and 720 remain at 1500. Payload and sequence must change together, or a retransmission
        // would send bytes under the wrong numbers.
        if (seqBefore(first.sequence, ack) && first.payload.size() > covered) {
            first.payload.erase(first.payload.begin(), first.payload.begin() + covered);
            first.sequence = ack;
        }
    }

    if (acked > 0) {
        // Below the threshold the window grows by what was acknowledged, at most one MSS per
        // acknowledgement: 1,220 becomes 2,440.
        int increase = static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(state.mss), acked));
        if (state.congestionWindow >= state.slowStartThreshold) {  // congestion avoidance
            // At or above the threshold growth is roughly one MSS per window of data: with a
            // window of 12,200 and an MSS of 1,220 it is 1220 * 1220 / 12200 = 122 bytes. The
            // minimum of 1 keeps integer division from stopping it.
            increase = std::max(1, (state.mss * increase) / std::max(1, state.congestionWindow));
        }
        state.congestionWindow = std::min(state.congestionWindow + increase, static_cast<int>(kReceiveCapacity));
    }

    // Writes complete strictly in order. One without an end has not been fully cut into segments
    // yet and stops the loop.
    while (!state.writes.empty() && state.writes.front().end && !seqBefore(ack, *state.writes.front().end)) {
        auto continuation = std::move(state.writes.front().continuation);
        state.writes.erase(state.writes.begin());
        continuation.resume();
    }
    if (!state.drains.empty()) {
        const auto outstanding = [&state](const SocketID& write) {
            return std::any_of(state.writes.begin(), state.writes.end(),
                               [&write](const WriteWaiter& w) { return w.id == write; });
        };
        // A drain is done when none of the writes it names is still waiting. Finished ones are
        // collected first, so no caller is resumed while erase_if is still rearranging the list.
        std::vector<DrainWaiter> done;
        std::erase_if(state.drains, [&](DrainWaiter& drain) {
            if (std::any_of(drain.writes.begin(), drain.writes.end(), outstanding)) return false;
            done.push_back(std::move(drain));
            return true;
        });
        for (const DrainWaiter& drain : done) drain.continuation.resume();
    }
    // The FIN occupies finSequence itself, so only a number after it acknowledges the FIN. If the
    // peer's FIN is already in, this was the last open step; otherwise receiveData finishes the
    // connection.
    if (state.finSequence && seqAfter(ack, *state.finSequence)) {
        state.finAcknowledged = true;
        auto waiters = std::move(state.closeWaiters);
        state.closeWaiters.clear();
        for (const CloseWaiter& waiter : waiters) waiter.continuation.resume();
        if (state.readEOF) finish(state, now);
    }
}

void IPStack::receiveData(TCPState& state, std::uint32_t sequence, ByteView payload, bool fin, TimePoint now) {
    if (state.readEOF) return;  // nothing after the peer's FIN
    // Negative for data that starts before receiveNext, positive for data beyond a gap; the signed
    // cast keeps this right across the wrap.
    std::int64_t offset = static_cast<std::int32_t>(sequence - state.receiveNext);
    if (offset < 0) {
        // Only the unseen rest is kept: with receiveNext at 1000, 150 bytes from 900 lose their
        // first 100. If exactly nothing is left the code goes on, because the segment may still
        // carry a new FIN.
        const std::uint32_t old = state.receiveNext - sequence;
        if (payload.size() < old) return;
        payload = payload.subspan(old);
        sequence = state.receiveNext;
        offset = 0;
    }
    const std::int64_t window = receiveWindow(state);
    if (offset > window) return;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::int64_t>(window - offset, static_cast<std::int64_t>(payload.size())));
    // The FIN needs one more byte of window after the data.
    const bool finAccepted = fin && take == payload.size() && offset + static_cast<std::int64_t>(take) < window;
    payload = payload.first(take);

    const bool keep = !state.applicationClosedAt;  // after a close data is acknowledged, not kept
    if (sequence == state.receiveNext) {
        if (keep) state.buffer.insert(state.buffer.end(), payload.begin(), payload.end());
        state.receiveNext += static_cast<std::uint32_t>(take);
        if (finAccepted) {
            state.readEOF = true;
            state.receiveNext += 1;
        }
    } else if (!payload.empty() || finAccepted) {
        // A piece is stored only if it is longer than those held from the same start, so that
        // repeats do not use up the limited slots.
        const bool known = std::any_of(state.incoming.begin(), state.incoming.end(), [&](const Incoming& piece) {
            return piece.sequence == sequence && piece.payload.size() >= payload.size();
        });
        if (!known && state.incoming.size() < kIncomingLimit) {
            state.incoming.push_back(Incoming{sequence, Bytes(payload.begin(), payload.end()), finAccepted});
        }
    }

    const std::uint32_t base = state.receiveNext;
    // Sorting by distance from a fixed base keeps the order right across the wrap: from base
    // 0xFFFFFF00, pieces at 0xFFFFFFF0 and 0x10 lie at 240 and 272. Plain comparison would put the
    // second one first.
    std::stable_sort(state.incoming.begin(), state.incoming.end(), [base](const Incoming& a, const Incoming& b) {
        return static_cast<std::int32_t>(a.sequence - base) < static_cast<std::int32_t>(b.sequence - base);
    });
    std::size_t used = 0;
    for (; used < state.incoming.size(); ++used) {
        Incoming& piece = state.incoming[used];
        // Stops at the first gap or after the FIN. Since the pieces are sorted, none behind a gap
        // can fit yet.
        if (seqAfter(piece.sequence, state.receiveNext) || state.readEOF) break;
        // Pieces may overlap what has arrived: with receiveNext at 1500, a piece of 300 bytes from
        // 1400 skips 100, adds 200 and moves receiveNext to 1700.
        const std::uint32_t old = state.receiveNext - piece.sequence;
        if (piece.payload.size() < old) continue;  // wholly old: discarded
        if (keep) state.buffer.insert(state.buffer.end(), piece.payload.begin() + old, piece.payload.end());
        state.receiveNext += static_cast<std::uint32_t>(piece.payload.size() - old);
        if (piece.fin) {
            state.readEOF = true;
            state.receiveNext += 1;
        }
    }
    // Removes the pieces that were consumed and those found wholly old, which lowers the held
    // total in receiveWindow.
    state.incoming.erase(state.incoming.begin(), state.incoming.begin() + static_cast<std::ptrdiff_t>(used));
    if (state.readEOF) state.incoming.clear();
    completeReads(state);
    if (state.readEOF && state.finAcknowledged) finish(state, now);
}

void IPStack::completeReads(TCPState& state) {
    while (!state.reads.empty()) {
        // At the end of the stream the loop goes on with an empty buffer, so each remaining reader
        // gets an empty chunk as the end mark.
        if (state.buffer.empty() && !state.readEOF) return;
        ReadWaiter reader = std::move(state.reads.front());
        state.reads.erase(state.reads.begin());
        // A reader gets what is there up to its maximum and does not wait for more: of 5,000
        // bytes, one with a maximum of 2,000 takes 2,000 and the next can have 3,000.
        const std::size_t count = std::min(reader.maximum, state.buffer.size());
        const auto end = state.buffer.begin() + static_cast<std::ptrdiff_t>(count);
        Bytes chunk(state.buffer.begin(), end);
        // A reader cancelled meanwhile leaves the bytes for the next one.
        if (reader.continuation.tryResume(chunk)) state.buffer.erase(state.buffer.begin(), end);
    }
}

// The record stays in the maps so that a repeated FIN from the peer is still answered; tick()
// removes it after the linger time.
void IPStack::finish(TCPState& state, TimePoint now) {
    state.finishedAt = now;
    // Everything sent was acknowledged (the FIN last) and nothing arrives
    // after the peer's FIN: each queue is empty by now, and only the unread
    // bytes stay for the application.
    const auto release = [](auto& queue) {
        // Swapping with a temporary gives the memory back, which clear() would not. A queue that
        // still holds entries is left alone.
        if (queue.empty()) std::remove_reference_t<decltype(queue)>().swap(queue);
    };
    release(state.segments);
    release(state.incoming);
    release(state.reads);
    release(state.writes);
}

// ---- Timer step ----

void IPStack::tick() {
    ++ticks_;
    const TimePoint now = clock_.now();
    std::vector<SocketID> ids;
    ids.reserve(connections_.size());
    // abort() erases from connections_, so the loop below walks a copy of the IDs and looks each
    // one up again.
    for (const auto& [id, state] : connections_) ids.push_back(id);
    for (const SocketID& id : ids) {
        const auto found = connections_.find(id);
        if (found == connections_.end()) continue;
        TCPState& state = found->second;
        // A finished connection needs no timers, and while unread bytes remain it stays beyond the
        // linger time until the application has taken them.
        if (state.finishedAt) {
            // Linger, then only the record goes.
            if (now - *state.finishedAt > kLinger && state.buffer.empty()) abort(id, Code::closed, false);
            continue;
        }
        // The application has closed but the exchange has not finished in time, for instance
        // because the peer never sends its FIN, so the connection ends with a reset.
        if (state.applicationClosedAt && now - *state.applicationClosedAt > kLinger) {
            abort(id, Code::closed, true);
            continue;
        }
        if (!state.segments.empty() && now - state.segments.front().sent >= state.retransmitDelay) {
            Segment& oldest = state.segments.front();
            // retries counts the retransmissions already made and is checked before the next one.
            // No reset is sent, as the peer has stopped acknowledging.
            if (oldest.retries > kRetransmissionLimit) {
                abort(id, Code::timedOut, false);
                continue;
            }
            // The threshold has to be computed before the window is cut: 20,000 gives a threshold
            // of 10,000 and a window of one MSS, after which slow start runs until the threshold.
            state.slowStartThreshold = std::max(state.congestionWindow / 2, 2 * state.mss);
            state.congestionWindow = state.mss;
            // Doubles per timeout up to the maximum: 0.5, 1, 2, 4, 8 and then 8 s again, until
            // acknowledge() resets it.
            state.retransmitDelay = std::min(2 * state.retransmitDelay, kMaximumRetransmitDelay);
            oldest.sent = now;
            oldest.retries += 1;
            transmit(state, oldest);  // only the oldest; the rest wait
        }
        if (state.remoteWindow == 0 && (!state.writes.empty() || state.writeClosed) &&
            now - state.persistSent >= kProbeInterval) {
            state.persistSent = now;
            // The number before sendNext lies outside what the peer expects next, so it answers
            // with an acknowledgement that carries its current window, as deliverTCP does here.
            // Without the probe, a lost window update would stall the connection for good.
            sendBare(state, state.sendNext - 1);
            // Silence counts only while probing a closed window.
            if (now - state.lastActivity > kLinger) abort(id, Code::timedOut, false);
        }
    }

    // The IDs are collected first so that closeUDP is not called while the map is being walked.
    // Sockets without an idle timeout never expire here.
    std::vector<SocketID> idle;
    for (const auto& [id, socket] : udpSockets_) {
        if (socket.idleTimeout && secondsSince(socket.activity) >= *socket.idleTimeout) idle.push_back(id);
    }
    for (const SocketID& id : idle) closeUDP(id, Code::timedOut);
}

}  // namespace velthor::fernhop
