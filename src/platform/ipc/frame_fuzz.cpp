// libFuzzer target: a byte stream read as local socket frames, the way a
// connection reads them: header, then the announced payload, and for an error
// reply the error payload. Every frame that parses must encode back to the
// same bytes, and every rejection must be a FrameError.

#include <algorithm>
#include <cstdlib>

#include "platform/ipc/frame.hpp"

using namespace velthor::platform::ipc;

namespace {

void checkErrorPayload(ByteView payload) {
    try {
        const WireError error = parseErrorPayload(payload);
        const Bytes again = encodeErrorPayload(error);
        if (!std::equal(again.begin(), again.end(), payload.begin(), payload.end())) std::abort();
    } catch (const FrameError& error) {
        if (error.code() != FrameErrorCode::truncated && error.code() != FrameErrorCode::trailingBytes) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView rest(data, size);
    // Any bytes also go through the error payload reader on their own.
    checkErrorPayload(rest);
    while (!rest.empty()) {
        FrameHeader header;
        try {
            header = parseFrameHeader(rest);
        } catch (const FrameError& error) {
            if (error.code() == FrameErrorCode::trailingBytes) std::abort();
            if (error.code() == FrameErrorCode::truncated && rest.size() >= frameHeaderBytes) std::abort();
            return 0;
        }
        if (header.length > hardFrameCap) std::abort();
        if (rest.size() - frameHeaderBytes < header.length) return 0;  // waits for more bytes
        const ByteView frame = rest.first(frameHeaderBytes + header.length);
        const ByteView payload = frame.subspan(frameHeaderBytes);
        const Bytes again = encodeFrame(header.id, header.kind, payload);
        if (!std::equal(again.begin(), again.end(), frame.begin(), frame.end())) std::abort();
        if (header.kind == FrameKind::replyError) checkErrorPayload(payload);
        rest = rest.subspan(frame.size());
    }
    return 0;
}
