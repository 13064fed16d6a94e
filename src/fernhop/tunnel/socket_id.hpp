#pragma once
// The random 128-bit ids that name connections, listeners, UDP sockets and
// waiters of a stack. Drawn fresh each time and never reused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace velthor::fernhop {

struct SocketID {
    std::array<std::uint8_t, 16> bytes{};

    static SocketID random();
    friend bool operator==(const SocketID&, const SocketID&) = default;
};

}  // namespace velthor::fernhop

template <>
struct std::hash<velthor::fernhop::SocketID> {
    std::size_t operator()(const velthor::fernhop::SocketID& id) const noexcept {
        std::size_t value = 0;  // the bytes are random: any eight of them hash well
        std::memcpy(&value, id.bytes.data(), sizeof value);
        return value;
    }
};
