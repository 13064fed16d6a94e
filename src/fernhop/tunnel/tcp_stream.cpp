// The synchronous stream operations of the stack: application close, abort
// (the one way a connection leaves the stack), listener close, and the
// cancellation steps that the handlers of suspended calls post onto the
// actor. The suspending operations are in tcp_stream_tasks.cpp.

#include <algorithm>

#include "fernhop/tunnel/ip_stack.hpp"
#include "fernhop/tunnel/packet.hpp"
#include "fernhop/tunnel/waiter_list.hpp"

namespace velthor::fernhop {

namespace {

using Code = FernhopTransportErrorCode;

using detail::takeWaiter;

std::exception_ptr cancelled() {
    return std::make_exception_ptr(platform::async::TaskCancelled());
}

}  // namespace

void IPStack::close(const SocketID& id) {
    const auto found = connections_.find(id);
    if (found == connections_.end() || found->second.applicationClosedAt) return;
    TCPState& state = found->second;
    state.applicationClosedAt = clock_.now();
    state.writeClosed = true;
    // Unread data is dropped and nothing received from now on is kept, so the
    // buffer's memory goes too: a finished connection's record lingers for
    // minutes and would otherwise hold the capacity of everything it received.
    Bytes().swap(state.buffer);
    auto readers = std::move(state.reads);
    state.reads.clear();
    const auto error = Failure(Code::closed).exception();
    for (const ReadWaiter& reader : readers) reader.continuation.resumeThrowing(error);
    // Pending writes, drains and half-closes are not failed: they complete
    // when acknowledged, or fail with an abort.
    sendACK(state);
    sendPending(state, clock_.now());
}

void IPStack::abort(const SocketID& which, Failure failure, bool sendReset) {
    const SocketID id = which;  // which may live in the record erased below
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    TCPState state = std::move(found->second);
    connections_.erase(found);
    recordTerminal(id, failure);
    flows_.erase(state.key);
    if (sendReset && !(state.readEOF && state.finAcknowledged)) {
        const packet::TCPSegmentFields reset{state.key.localPort, state.key.remotePort,
                                             state.sendNext,      state.receiveNext,
                                             packet::tcp_flag::rst | packet::tcp_flag::ack, 0};
        enqueueOutput(packet::makeTCPPacket(ownAddress_, state.key.peer, reset, {}));
    }
    if (state.listener) {
        if (const auto listener = listeners_.find(*state.listener); listener != listeners_.end()) {
            std::erase(listener->second.pending, id);
        }
    }
    const std::exception_ptr error = failure.exception();
    state.connect.resumeThrowing(error);
    for (const ReadWaiter& reader : state.reads) reader.continuation.resumeThrowing(error);
    for (const WriteWaiter& writer : state.writes) writer.continuation.resumeThrowing(error);
    for (const DrainWaiter& drain : state.drains) drain.continuation.resumeThrowing(error);
    for (const CloseWaiter& waiter : state.closeWaiters) waiter.continuation.resumeThrowing(error);
}

void IPStack::closeListener(const SocketID& id) {
    const auto found = listeners_.find(id);
    if (found == listeners_.end()) return;
    ListenerState listener = std::move(found->second);
    listeners_.erase(found);
    listenPorts_.erase(listener.port);
    const auto error = Failure(Code::closed).exception();
    for (auto& [waiter, continuation] : listener.waiters) continuation.resumeThrowing(error);
    // Connections not handed out yet (in handshake or queued) are reset; the
    // accepted ones are the application's.
    std::vector<SocketID> unaccepted;
    for (const auto& [connection, state] : connections_) {
        if (state.listener != id) continue;
        const bool queued = std::find(listener.pending.begin(), listener.pending.end(), connection) !=
                            listener.pending.end();
        if (state.phase != Phase::established || queued) unaccepted.push_back(connection);
    }
    for (const SocketID& connection : unaccepted) abort(connection, Code::closed, true);
}

void IPStack::cancelAccept(const SocketID& listenerID, const SocketID& waiter) {
    const auto listener = listeners_.find(listenerID);
    if (listener == listeners_.end()) return;
    if (auto entry = takeWaiter(listener->second.waiters, waiter)) entry->second.resumeThrowing(cancelled());
}

void IPStack::cancelRead(const SocketID& id, const SocketID& waiter) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    if (auto entry = takeWaiter(found->second.reads, waiter)) entry->continuation.resumeThrowing(cancelled());
}

void IPStack::cancelCloseWrite(const SocketID& id, const SocketID& waiter) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    // The write side stays closed and the FIN still goes out.
    if (auto entry = takeWaiter(found->second.closeWaiters, waiter)) entry->continuation.resumeThrowing(cancelled());
}

void IPStack::cancelDrain(const SocketID& id, const SocketID& waiter) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    if (auto entry = takeWaiter(found->second.drains, waiter)) entry->continuation.resumeThrowing(cancelled());
}

}  // namespace velthor::fernhop
