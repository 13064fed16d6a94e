#pragma once
// Helpers shared by the tunnel's unit tests: the addresses of the stack under
// test and of its peer, the packet sender that only records, and the code of
// a transport failure.

#include <boost/asio/awaitable.hpp>

#include <utility>
#include <vector>

#include "fernhop/test_util.hpp"
#include "fernhop/tunnel/ip_stack.hpp"

namespace velthor::fernhop::testing {

using TunnelCode = FernhopTransportErrorCode;

inline const TunnelAddress kOwn{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0xa, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline const TunnelAddress kPeer{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0xb, 0, 0, 0, 0, 0, 0, 0, 0, 2};

inline Bytes addressBytes(const TunnelAddress& address) {
    return Bytes(address.begin(), address.end());
}

// A stack's packet sender that keeps every packet in `sent`.
inline boost::asio::awaitable<void> recordPacket(std::vector<Bytes>* sent, Bytes packet) {
    sent->push_back(std::move(packet));
    co_return;
}

TunnelCode tunnelCode(auto&& body) {
    return codeOf<FernhopTransportError>(body);
}

}  // namespace velthor::fernhop::testing
