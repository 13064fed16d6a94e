#pragma once
// What the tunnel needs of the network transport of one engine: opaque
// payloads (WireGuard or admission messages) carried between node keys over
// a relay or a verified direct UDP path. The engine makes one, owns it and
// closes it; tests use the in-memory fake of tests/fakes/network.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "platform/async/stream.hpp"

namespace velthor::fernhop {

struct TransportPacket {
    base::Bytes source;  // the sending node's public key, 32 bytes
    base::Bytes payload;
    bool viaRelay = false;
};

class NetworkTransport {
public:
    // The output stream keeps the 256 newest undelivered packets.
    static constexpr std::size_t kPacketBuffer = 256;

    virtual ~NetworkTransport() = default;

    // Starts once; a call during a start waits for it, a later one returns.
    // TransportError closed after close().
    virtual boost::asio::awaitable<void> start() = 0;
    // Registers or updates a node (keys of 32 non-zero bytes, else
    // TransportError invalidKey).
    virtual boost::asio::awaitable<void> addPeer(base::Bytes nodeKey, base::Bytes discoKey,
                                                 std::vector<std::string> endpoints) = 0;
    // Starts the transport first when needed. TransportError closed after
    // close(), invalidKey for a key that is not 32 bytes; any failure means
    // the payload was not sent.
    virtual boost::asio::awaitable<void> send(base::Bytes payload, base::Bytes to) = 0;
    // Sends the payloads to one node in order, each as send() would; a payload
    // that fails is lost and the next one is tried (the engine's data path,
    // whose TCP sends lost data again). This default calls send() for each; a
    // transport with a batched system call does better.
    virtual boost::asio::awaitable<void> sendBatch(std::vector<base::Bytes> payloads, base::Bytes to);
    // The leading payloads that can leave at once, without a wait (a
    // verified direct path's socket): sends them in order and answers how
    // many; the caller hands the rest to sendBatch(). Never throws. This
    // default sends none.
    virtual std::size_t sendBatchInPlace(const std::vector<base::Bytes>& payloads, const base::Bytes& to);
    virtual void removePeer(base::ByteView nodeKey) = 0;
    // "host:port" of a verified direct path, else none.
    virtual std::optional<std::string> directEndpoint(base::ByteView nodeKey) const = 0;
    virtual void resetPaths() = 0;
    // Ends the output stream normally; later sends fail with closed.
    virtual boost::asio::awaitable<void> close() = 0;
    // Received payloads in arrival order, for one reader.
    virtual const platform::async::AsyncStream<TransportPacket>& packets() const = 0;
    // This node's disco public key when the transport has derived it already
    // (a started transport has), so that the engine need not derive it again;
    // else none. This default has none.
    virtual std::optional<base::Bytes> keptDiscoPublicKey() const;
};

}  // namespace velthor::fernhop
