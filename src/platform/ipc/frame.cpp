/*
 * Converts frame headers and error payloads to bytes and back through the byte cursor classes,
 * keeping no state between calls. The parsers throw FrameError before returning anything
 * incomplete, and the encoders check sizes before they write. A header is parsed apart from its
 * payload, so its length is checked before a caller sizes a buffer from it.
 */
#include "platform/ipc/frame.hpp"

#include <limits>

#include "base/byte_cursor.hpp"

namespace velthor::platform::ipc {
namespace {

const char* frameErrorText(FrameErrorCode code) noexcept {
    switch (code) {
        case FrameErrorCode::truncated: return "frame truncated";
        case FrameErrorCode::unknownKind: return "frame of an unknown kind";
        case FrameErrorCode::overCap: return "frame over the size cap";
        case FrameErrorCode::trailingBytes: return "trailing bytes after an error payload";
    }
    // Reached only for a value that is none of the enumerators.
    return "frame error";
}

}  // namespace

FrameError::FrameError(FrameErrorCode code) : PlatformError(code, frameErrorText(code)) {}

FrameHeader parseFrameHeader(ByteView bytes) {
    base::ByteReader reader(bytes);
    FrameHeader header;
    std::uint8_t kind = 0;
    // The reads follow the wire order, 4 + 8 + 1 = 13 bytes, and stop at the first that fails.
    if (!reader.readU32(header.length) || !reader.readU64(header.id) || !reader.readU8(kind)) {
        throw FrameError(FrameErrorCode::truncated);
    }
    // Checked before the cast below, so a returned header holds one of the three enumerators.
    if (kind < 1 || kind > 3) {
        throw FrameError(FrameErrorCode::unknownKind);
    }
    if (header.length > hardFrameCap) {
        throw FrameError(FrameErrorCode::overCap);
    }
    header.kind = static_cast<FrameKind>(kind);
    return header;
}

Bytes encodeFrame(std::uint64_t id, FrameKind kind, ByteView payload) {
    if (payload.size() > hardFrameCap) {
        throw FrameError(FrameErrorCode::overCap);
    }
    base::ByteWriter writer(frameHeaderBytes + payload.size());
    writer.u32(static_cast<std::uint32_t>(payload.size()));
    writer.u64(id);
    writer.u8(static_cast<std::uint8_t>(kind));
    writer.bytes(payload);
    return writer.take();
}

Bytes encodeErrorPayload(const WireError& error) {
    // The length field has 16 bits: a domain of 65536 bytes would be announced as 0.
    if (error.domain.size() > std::numeric_limits<std::uint16_t>::max()) {
        throw FrameError(FrameErrorCode::overCap);
    }
    base::ByteWriter writer(2 + error.domain.size() + 8);
    writer.u16(static_cast<std::uint16_t>(error.domain.size()));
    writer.bytes(base::asBytes(error.domain));
    writer.u64(static_cast<std::uint64_t>(error.code));
    return writer.take();
}

WireError parseErrorPayload(ByteView payload) {
    base::ByteReader reader(payload);
    ByteView domain;
    std::uint64_t code = 0;
    if (!reader.readU16LengthPrefixed(domain) || !reader.readU64(code)) {
        throw FrameError(FrameErrorCode::truncated);
    }
    if (!reader.empty()) {
        throw FrameError(FrameErrorCode::trailingBytes);
    }
    // The domain is copied out of the view, so the result does not depend on the payload's
    // lifetime.
    return WireError{std::string(domain.begin(), domain.end()), static_cast<std::int64_t>(code)};
}

}  // namespace velthor::platform::ipc
