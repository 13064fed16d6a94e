// libFuzzer target: TCP segments arriving on an established connection. The
// input is a series of segments, each a 2-byte big-endian length and that
// many bytes of TCP header and payload, delivered to a connection that has
// data in flight and a half-full receive buffer; a byte of 0xFF as length
// high byte instead advances the clock by the low byte x 100 ms and runs the
// timer step. After every step the connection's invariants must hold:
// nothing acknowledged beyond what was sent, at most 65,535 bytes buffered
// and advertised, at most 256 out-of-order pieces, a congestion window of 1
// to 65,535 bytes and a retransmission delay of 0.5 to 8 s.

#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "fernhop/tunnel/ip_stack.hpp"
#include "platform/async/clock.hpp"

using namespace velthor;
using namespace velthor::fernhop;
using base::Bytes;
using base::ByteView;

namespace {

const TunnelAddress kOwn{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0xa, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const TunnelAddress kPeer{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0xb, 0, 0, 0, 0, 0, 0, 0, 0, 2};

boost::asio::awaitable<void> discard(Bytes) {
    co_return;
}

void check(bool condition) {
    if (!condition) std::abort();
}

void checkInvariants(const IPStack::TCPState& state) {
    check(static_cast<std::int32_t>(state.sendNext - state.sendUnacknowledged) >= 0);
    check(state.buffer.size() <= IPStack::kReceiveCapacity);
    check(IPStack::receiveWindow(state) <= IPStack::kReceiveCapacity);
    check(state.incoming.size() <= IPStack::kIncomingLimit);
    check(state.congestionWindow >= 1 && state.congestionWindow <= 65535);
    check(state.mss >= 1 && state.mss <= 1220);
    check(state.retransmitDelay >= IPStack::kInitialRetransmitDelay &&
          state.retransmitDelay <= IPStack::kMaximumRetransmitDelay);
    // The retransmission queue is contiguous and ends at sendNext; its first
    // segment does not start after the oldest unacknowledged number.
    if (state.segments.empty()) return;
    check(static_cast<std::int32_t>(state.sendUnacknowledged - state.segments.front().sequence) >= 0);
    std::uint32_t expected = state.segments.front().sequence;
    for (const IPStack::Segment& segment : state.segments) {
        check(segment.sequence == expected);
        expected = segment.sequence + static_cast<std::uint32_t>(segment.payload.size()) +
                   ((segment.flags & 0x03) != 0 ? 1U : 0U);
    }
    check(expected == state.sendNext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::asio::io_context context;
    platform::async::ManualClock clock;
    auto stack = IPStack::make(Bytes(kOwn.begin(), kOwn.end()),
                               {.executor = context.get_executor(), .uptimeClock = clock, .sendPacket = discard});
    IPStack::TCPState state;
    state.key = {kPeer, 7000, 40000};
    state.sendUnacknowledged = 0xFFFFF000;  // wraps during the run
    state.receiveNext = 0xFFFFFF00;
    state.windowSequence = state.receiveNext - 1;
    state.buffer.assign(30000, 0x42);
    std::uint32_t sequence = state.sendUnacknowledged;
    for (int i = 0; i < 4; ++i) {
        IPStack::Segment segment{sequence, 0x18, Bytes(1220, static_cast<std::uint8_t>(i)), clock.now(), 0};
        sequence += 1220;
        state.segments.push_back(std::move(segment));
    }
    state.sendNext = sequence;
    const SocketID id = stack->insertConnection(std::move(state));

    ByteView input(data, size);
    while (input.size() >= 2) {
        const std::size_t length = std::size_t{input[0]} << 8 | input[1];
        input = input.subspan(2);
        if (input.empty() && length == 0) break;
        if ((length >> 8) == 0xFF) {
            clock.advance(std::chrono::milliseconds(100 * (length & 0xFF)));
            stack->tick();
        } else {
            const std::size_t take = std::min(length, input.size());
            stack->deliverTCP(input.first(take), kPeer);
            input = input.subspan(take);
        }
        context.poll();
        const IPStack::TCPState* live = stack->connection(id);
        if (!live) break;  // reset, timed out or retired
        checkInvariants(*live);
    }
    stack->close();
    context.poll();
    return 0;
}
