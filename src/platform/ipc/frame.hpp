#pragma once
// The frames of the local socket protocol. Every message on a connection is one
// frame:
//
//   u32 payload length (big-endian) | u64 message id | u8 kind | payload
//
// kind 1 is a request, 2 a reply carrying data, 3 a reply carrying an error.
// An error payload is a u16-length domain text then an i64 code, both
// big-endian, with nothing after them.
//
// Order of checks on a header: it must be complete (13 bytes), its kind must be
// one of the three, and its length must be at most `hardFrameCap` (4 MiB). A
// header that fails any of them is not answered: the connection is closed,
// because the stream can no longer be trusted to be in step.
#include <cstddef>
#include <cstdint>
#include <string>
#include "base/bytes.hpp"
#include "platform/error.hpp"

namespace velthor::platform::ipc {

using base::Bytes;
using base::ByteView;

enum class FrameKind : std::uint8_t { request = 1, replyData = 2, replyError = 3 };

inline constexpr std::size_t frameHeaderBytes = 13;
// No frame may announce more than this; a larger length closes the connection.
inline constexpr std::size_t hardFrameCap = 4 * 1024 * 1024;

enum class FrameErrorCode {
    truncated,      // fewer bytes than the form needs
    unknownKind,    // a kind byte other than 1, 2 or 3
    overCap,        // a length above hardFrameCap
    trailingBytes,  // bytes left after a complete error payload
};

class FrameError : public PlatformError<FrameErrorCode> {
public:
    explicit FrameError(FrameErrorCode code);
};

struct FrameHeader {
    std::uint32_t length = 0;
    std::uint64_t id = 0;
    FrameKind kind = FrameKind::request;
    bool operator==(const FrameHeader&) const = default;
};

// An error as it crosses a connection: a domain text and a code, nothing else.
struct WireError {
    std::string domain;
    std::int64_t code = 0;
    bool operator==(const WireError&) const = default;
};

// Reads exactly a header; throws FrameError (truncated, unknownKind, overCap).
// Bytes after the first 13 are not looked at.
FrameHeader parseFrameHeader(ByteView bytes);

// The whole frame. Throws FrameError(overCap) when the payload is over the cap.
Bytes encodeFrame(std::uint64_t id, FrameKind kind, ByteView payload);

// The error payload; throws FrameError(overCap) for a domain over 65535 bytes.
Bytes encodeErrorPayload(const WireError& error);
// Throws FrameError(truncated or trailingBytes).
WireError parseErrorPayload(ByteView payload);

}  // namespace velthor::platform::ipc
