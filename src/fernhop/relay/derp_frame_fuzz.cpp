// libFuzzer target: what a relay sends to the client, cut and checked the way
// the client reads it. The first input byte picks the stage: 0 the upgrade
// response head followed by frames (the server key first), 1 the plaintext of a
// server info, anything else frames of an established connection. Only the
// documented TransportError cases (or the JSON parser's own error) may come out,
// and accepted frames must keep their size rules.

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "fernhop/relay/derp_frame.hpp"
#include "fernhop/transport_error.hpp"

using namespace velthor::fernhop;

namespace {

using Code = TransportErrorCode;

void check(bool rule) {
    if (!rule) std::abort();
}

// Cuts frames out of `stream` as the reader does; answers when the input ends or
// a frame is refused.
void readFrames(ByteView stream, bool expectServerKey) {
    while (stream.size() >= DERPFrame::headerSize) {
        DERPFrameHeader header;
        try {
            header = decodeFrameHeader(stream.first(DERPFrame::headerSize));
        } catch (const TransportError& error) {
            check(error.code() == Code::oversizedPacket);
            return;
        }
        check(header.length <= DERPFrame::maxPayloadSize);
        stream = stream.subspan(DERPFrame::headerSize);
        if (stream.size() < header.length) return;
        const ByteView payload = stream.first(header.length);
        stream = stream.subspan(header.length);
        try {
            if (expectServerKey) {
                check(parseServerKey(header.type, payload).size() == DERPFrame::keySize);
                expectServerKey = false;
                continue;
            }
            const DERPServerFrame frame = parseServerFrame(header.type, payload);
            if (frame.kind == DERPServerFrame::Kind::packet) {
                check(frame.source.size() == DERPFrame::keySize);
                check(frame.payload.size() <= DERPFrame::maxPacketSize);
            }
            if (frame.kind == DERPServerFrame::Kind::ping || frame.kind == DERPServerFrame::Kind::pong) {
                check(frame.payload.size() == 8);
            }
        } catch (const TransportError& error) {
            check(error.code() == Code::malformedPacket);
            return;
        }
    }
}

void readResponse(ByteView stream) {
    std::optional<std::size_t> end;
    try {
        end = findResponseHeadEnd(stream);
    } catch (const TransportError& error) {
        check(error.code() == Code::oversizedPacket || error.code() == Code::malformedPacket);
        return;
    }
    if (!end) return;
    check(*end >= 4 && *end <= DERPFrame::maxResponseHeadSize);
    try {
        checkUpgradeResponse(stream.first(*end - 4));
    } catch (const TransportError& error) {
        check(error.code() == Code::malformedPacket || error.code() == Code::connectionFailed);
        return;
    }
    readFrames(stream.subspan(*end), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView input(data + 1, size - 1);
    switch (data[0]) {
        case 0:
            readResponse(input);
            break;
        case 1:
            try {
                const DERPTokenBucket bucket = parseServerInfo(velthor::base::asText(input));
                check(bucket.rate >= 0 && bucket.burst >= 0);
            } catch (const TransportError& error) {
                check(error.code() == Code::malformedPacket);
            } catch (const nlohmann::json::exception&) {
            }
            break;
        default:
            readFrames(input, false);
            break;
    }
    return 0;
}
