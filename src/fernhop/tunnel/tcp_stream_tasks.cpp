// The TCP calls of the stack that suspend: connect, accept, read, write,
// closeWrite and drain. Each runs on the stack's strand, checks its
// arguments and the connection, then enters a waiter list and suspends on a
// one-shot continuation that the segment machinery (or an abort) resumes
// exactly once. A read, the data path's call, may come from any executor:
// its checks and its entry are posted to the strand in one step. A
// cancelled caller ends its wait at once with TaskCancelled; its handler
// then posts the matching cancellation step onto the actor, which finds the
// waiter by id (or nothing, when it was resumed meanwhile; a read entered
// after its caller was cancelled gives none of the buffered bytes away).
// A cancelled connect or write aborts its connection: that happens when the
// call itself resumes with TaskCancelled, back on the strand.
// The bodies are type-erased (std::function) so that each result type
// instantiates the suspension once.

#include <boost/asio/dispatch.hpp>

#include "fernhop/tunnel/ip_stack.hpp"

namespace velthor::fernhop {

namespace {

using Code = FernhopTransportErrorCode;
using platform::async::Continuation;

template <class T>
using Enter = std::function<void(Continuation<T>)>;

template <class T>
asio::awaitable<T> suspendCall(Enter<T> enter, std::function<void()> onCancel) {
    return platform::async::withCancellableContinuation<T>(std::move(enter), std::move(onCancel));
}

}  // namespace

asio::awaitable<FernhopConnection> IPStack::connect(Bytes peer, std::uint16_t port) {
    validateEndpoint(peer, port);
    co_await platform::async::throwIfCancelled();
    validateEndpoint(peer, port);  // read again after the await
    if (connections_.size() >= kConnectionLimit) throw FernhopTransportError(Code::resourceLimit);
    const std::uint16_t localPort = allocatePort(false);
    TunnelAddress remote{};
    std::copy(peer.begin(), peer.end(), remote.begin());
    const TimePoint now = clock_.now();
    const SocketID id = newConnection(FlowKey{remote, localPort, port}, Phase::synSent, now).id;
    Enter<FernhopConnection> enter = [this, id, now](Continuation<FernhopConnection> continuation) {
        TCPState& state = connections_.at(id);
        state.connect = std::move(continuation);
        sendSegment(state, packet::tcp_flag::syn, {}, now);
    };
    std::function<void()> noHandler;  // the cancellation is handled below
    try {
        co_return co_await suspendCall<FernhopConnection>(std::move(enter), std::move(noHandler));
    } catch (const platform::async::TaskCancelled&) {
        // Back on the strand: the half-open connection goes, with a reset.
        abort(id, Failure::cancellation(), true);
        throw;
    }
}

asio::awaitable<FernhopConnection> IPStack::accept(SocketID listenerID) {
    const auto listener = listeners_.find(listenerID);
    if (listener == listeners_.end()) throw FernhopTransportError(Code::closed);
    auto& pending = listener->second.pending;
    if (!pending.empty()) {
        const SocketID id = pending.front();
        pending.erase(pending.begin());
        const auto found = connections_.find(id);
        if (found == connections_.end()) throw FernhopTransportError(Code::closed);
        co_return handleFor(found->second);
    }
    const SocketID waiter = SocketID::random();
    Enter<FernhopConnection> enter = [this, listenerID, waiter](Continuation<FernhopConnection> continuation) {
        listeners_.at(listenerID).waiters.emplace_back(waiter, std::move(continuation));
    };
    auto onCancel = cancelStep([listenerID, waiter](IPStack& stack) { stack.cancelAccept(listenerID, waiter); });
    co_return co_await suspendCall<FernhopConnection>(std::move(enter), std::move(onCancel));
}

asio::awaitable<Bytes> IPStack::read(SocketID id, std::int64_t maximumBytes) {
    if (maximumBytes < 1) throw FernhopTransportError(Code::invalidReadSize);
    const SocketID waiter = SocketID::random();
    const auto maximum = static_cast<std::size_t>(maximumBytes);
    // The checks and the entry run on the strand: in place for a caller on
    // it, else one post, with no hop of the caller's own onto the strand.
    Enter<Bytes> enter = [self = shared_from_this(), id, waiter, maximum](Continuation<Bytes> continuation) {
        auto step = [self, id, waiter, maximum, continuation = std::move(continuation)]() mutable {
            self->enterRead(id, waiter, maximum, std::move(continuation));
        };
        asio::dispatch(self->strand(), std::move(step));
    };
    auto onCancel = cancelStep([id, waiter](IPStack& stack) { stack.cancelRead(id, waiter); });
    co_return co_await suspendCall<Bytes>(std::move(enter), std::move(onCancel));
}

void IPStack::enterRead(const SocketID& id, const SocketID& waiter, std::size_t maximum,
                        Continuation<Bytes> continuation) {
    try {
        const auto found = connections_.find(id);
        if (found == connections_.end()) {
            continuation.resumeThrowing(terminalFailure(id));
            return;
        }
        TCPState& state = found->second;
        if (state.applicationClosedAt) throw FernhopTransportError(Code::closed);
        const std::uint32_t before = receiveWindow(state);
        state.reads.push_back(ReadWaiter{waiter, maximum, std::move(continuation)});
        completeReads(state);
        // Reading opened the window: tell the peer at once.
        if (receiveWindow(state) > before) sendACK(state);
    } catch (...) {
        continuation.resumeThrowing(std::current_exception());
    }
}

asio::awaitable<void> IPStack::write(SocketID id, Bytes data) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) std::rethrow_exception(terminalFailure(id));
    if (found->second.writeClosed) throw FernhopTransportError(Code::closed);
    if (data.empty()) co_return;
    const SocketID waiter = SocketID::random();
    auto shared = std::make_shared<Bytes>(std::move(data));
    bool queued = false;
    Enter<void> enter = [this, id, waiter, shared, &queued](Continuation<void> continuation) {
        TCPState& state = connections_.at(id);
        state.writes.push_back(WriteWaiter{waiter, std::move(*shared), 0, std::nullopt, std::move(continuation)});
        queued = true;
        sendPending(state, clock_.now());
    };
    std::function<void()> noHandler;  // the cancellation is handled below
    try {
        co_await suspendCall<void>(std::move(enter), std::move(noHandler));
    } catch (const platform::async::TaskCancelled&) {
        // A write cancelled half way cannot be taken back: the connection
        // goes, with a reset, and its other waiters fail the same way. A
        // caller cancelled before it queued anything just fails.
        if (queued) abort(id, Failure::cancellation(), true);
        throw;
    }
}

asio::awaitable<void> IPStack::closeWrite(SocketID id) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) std::rethrow_exception(terminalFailure(id));
    if (found->second.applicationClosedAt) throw FernhopTransportError(Code::closed);
    if (found->second.finAcknowledged) co_return;
    const SocketID waiter = SocketID::random();
    Enter<void> enter = [this, id, waiter](Continuation<void> continuation) {
        TCPState& state = connections_.at(id);
        state.writeClosed = true;
        state.closeWaiters.push_back(CloseWaiter{waiter, std::move(continuation)});
        sendPending(state, clock_.now());
    };
    auto onCancel = cancelStep([id, waiter](IPStack& stack) { stack.cancelCloseWrite(id, waiter); });
    co_await suspendCall<void>(std::move(enter), std::move(onCancel));
}

asio::awaitable<void> IPStack::drain(SocketID id) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) std::rethrow_exception(terminalFailure(id));
    if (found->second.applicationClosedAt) throw FernhopTransportError(Code::closed);
    co_await platform::async::throwIfCancelled();
    const auto live = connections_.find(id);
    if (live == connections_.end()) std::rethrow_exception(terminalFailure(id));
    std::vector<SocketID> writes;
    for (const WriteWaiter& write : live->second.writes) writes.push_back(write.id);
    if (writes.empty()) co_return;
    const SocketID waiter = SocketID::random();
    Enter<void> enter = [this, id, waiter, writes = std::move(writes)](Continuation<void> continuation) {
        connections_.at(id).drains.push_back(DrainWaiter{waiter, writes, std::move(continuation)});
    };
    auto onCancel = cancelStep([id, waiter](IPStack& stack) { stack.cancelDrain(id, waiter); });
    co_await suspendCall<void>(std::move(enter), std::move(onCancel));
}

}  // namespace velthor::fernhop
