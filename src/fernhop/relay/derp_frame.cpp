/*
 * Builds the bytes a client sends to a DERP relay and checks the bytes it gets back, throwing
 * TransportError for most broken rules. findResponseHeadEnd finds where the HTTP reply stops,
 * checkUpgradeResponse judges the part before the blank line, and decodeFrameHeader then bounds
 * each frame's length before a parser sees its payload. parseServerKey and parseServerInfo serve
 * the handshake, parseServerFrame the frames after it. Nothing is kept between calls, so the
 * caller holds partial input and passes it again from its start.
 */
#include "fernhop/relay/derp_frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/byte_cursor.hpp"
#include "base/utf8.hpp"
#include "fernhop/transport_error.hpp"

namespace velthor::fernhop {

namespace {

[[noreturn]] void fail(TransportErrorCode code) {
    throw TransportError(code);
}

// Strips spaces and tabs only. The result is a view into the caller's text, so that text has to
// outlive it.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The value of an integral JSON number (2 and 2.0 alike); none for fractions
// and anything that is not a number.
std::optional<double> integralValue(const nlohmann::json& value) {
    // is_number_integer() is true for unsigned values as well. The inner test picks the matching
    // getter, so a value above the signed 64-bit range does not turn negative.
    if (value.is_number_integer()) {
        return value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                          : static_cast<double>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Infinity equals its own truncation, hence the separate finite test. 3e0 arrives here as
        // 3.0 and passes; 2.5 truncates to 2 and does not.
        if (std::isfinite(number) && std::trunc(number) == number) return number;
    }
    return std::nullopt;
}

// A token bucket value: an integral number raised to 0; anything else is 0.
double tokenValue(const nlohmann::json& info, const char* key) {
    const auto found = info.find(key);
    if (found == info.end()) return 0;
    return std::max(integralValue(*found).value_or(0.0), 0.0);
}

}  // namespace

Bytes encodeFrame(std::uint8_t type, ByteView payload) {
    // Has to come before the allocation and before the size is narrowed to 32 bits below.
    if (payload.size() > DERPFrame::maxPayloadSize) fail(TransportErrorCode::oversizedPacket);
    Bytes frame(DERPFrame::headerSize + payload.size());
    frame[0] = type;
    // The length counts the payload alone, not the five header bytes: "abc" is announced as 0 0 0
    // 3.
    base::storeU32BE(frame.data() + 1, static_cast<std::uint32_t>(payload.size()));
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) std::memcpy(frame.data() + DERPFrame::headerSize, payload.data(), payload.size());
    return frame;
}

DERPFrameHeader decodeFrameHeader(ByteView header) {
    if (header.size() != DERPFrame::headerSize) fail(TransportErrorCode::malformedPacket);
    DERPFrameHeader decoded{header[0], base::loadU32BE(header.data() + 1)};
    // Checked here so that a caller never waits or makes room for a payload beyond the limit.
    if (decoded.length > DERPFrame::maxPayloadSize) fail(TransportErrorCode::oversizedPacket);
    return decoded;
}

std::string derpUpgradeRequest(std::string_view hostName) {
    std::string request = "GET /derp HTTP/1.1\r\nHost: ";
    request += hostName;
    request += "\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
    return request;
}

std::optional<std::size_t> findResponseHeadEnd(ByteView received) {
    static constexpr std::uint8_t blankLine[4] = {'\r', '\n', '\r', '\n'};
    // Searches from the first byte on every call, so a terminator split over two reads is found
    // once the caller passes the longer buffer.
    const auto found = std::search(received.begin(), received.end(), std::begin(blankLine), std::end(blankLine));
    if (found == received.end()) {
        // At 16,384 bytes without a terminator, no head can still end within the limit. With
        // 16,383 one can: the next byte may complete it.
        if (received.size() >= DERPFrame::maxResponseHeadSize) fail(TransportErrorCode::oversizedPacket);
        return std::nullopt;
    }
    const auto end = static_cast<std::size_t>(found - received.begin()) + 4;
    // Reached when a single buffer already holds a terminator that lies too far in; the error code
    // differs from the one for a missing terminator.
    if (end > DERPFrame::maxResponseHeadSize) fail(TransportErrorCode::malformedPacket);
    return end;
}

void checkUpgradeResponse(ByteView head) {
    // The caller must cut off the closing "\r\n\r\n". Left in, it would yield empty lines, which
    // have no colon and are refused.
    const std::string_view text = base::asText(head);
    if (!base::isValidUtf8(text)) fail(TransportErrorCode::malformedPacket);

    std::map<std::string, std::string> headers;
    std::size_t lineStart = 0;
    bool first = true;
    for (;;) {
        const std::size_t lineEnd = text.find("\r\n", lineStart);
        const std::string_view line =
            text.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        if (first) {
            // Two forms are compared so that a longer number such as "1010" does not pass as 101.
            if (line != "HTTP/1.1 101" && !line.starts_with("HTTP/1.1 101 ")) {
                throw TransportError(TransportErrorCode::connectionFailed, "DERP HTTP upgrade rejected");
            }
            first = false;
        } else {
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) fail(TransportErrorCode::malformedPacket);
            // A repeated name overwrites the earlier value, so the last one counts. The name is
            // not trimmed: "Upgrade :" is stored with its space and the lookup below misses it.
            headers[base::asciiLowercased(line.substr(0, colon))] =
                base::asciiLowercased(trimmed(line.substr(colon + 1)));
        }
        if (lineEnd == std::string_view::npos) break;
        lineStart = lineEnd + 2;
    }

    const auto upgrade = headers.find("upgrade");
    const auto connection = headers.find("connection");
    bool upgrades = false;
    if (connection != headers.end()) {
        std::string_view list = connection->second;
        while (!list.empty() && !upgrades) {
            const std::size_t comma = list.find(',');
            // Compares whole list elements. "keep-alive, , upgrade" gives "keep-alive", then an
            // empty element, then the match. Without a comma, substr takes all that is left.
            upgrades = trimmed(list.substr(0, comma)) == "upgrade";
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    if (upgrade == headers.end() || upgrade->second != "derp" || !upgrades) {
        fail(TransportErrorCode::malformedPacket);
    }
}

Bytes parseServerKey(std::uint8_t type, ByteView payload) {
    constexpr std::size_t magicSize = sizeof DERPFrame::magic;
    // The size tests stand before std::equal, which reads eight bytes without checking that they
    // exist.
    if (type != DERPFrame::serverKey || payload.size() < magicSize + DERPFrame::keySize || payload.size() > 1024 ||
        !std::equal(payload.begin(), payload.begin() + magicSize, std::begin(DERPFrame::magic))) {
        fail(TransportErrorCode::malformedPacket);
    }
    // Bytes after the key are accepted and ignored.
    return Bytes(payload.begin() + magicSize, payload.begin() + magicSize + DERPFrame::keySize);
}

DERPTokenBucket parseServerInfo(std::string_view json) {
    const auto info = nlohmann::json::parse(json);
    if (!info.is_object()) fail(TransportErrorCode::malformedPacket);
    const auto version = info.find("version");
    const auto number = version == info.end() ? std::nullopt : integralValue(*version);
    // An empty number covers a missing version, a non-number and a fraction; it must be tested
    // before the value is read.
    if (!number || *number < 2) fail(TransportErrorCode::malformedPacket);
    return {tokenValue(info, "TokenBucketBytesPerSecond"), tokenValue(info, "TokenBucketBytesBurst")};
}

DERPServerFrame parseServerFrame(std::uint8_t type, ByteView payload) {
    DERPServerFrame frame;
    const auto require = [](bool rule) {
        if (!rule) fail(TransportErrorCode::malformedPacket);
    };
    switch (type) {
        case DERPFrame::recvPacket:
            // The lower bound makes the two splits below valid. A payload of exactly 32 bytes is a
            // packet with an empty body.
            require(payload.size() >= DERPFrame::keySize &&
                    payload.size() <= DERPFrame::keySize + DERPFrame::maxPacketSize);
            frame.kind = DERPServerFrame::Kind::packet;
            frame.source.assign(payload.begin(), payload.begin() + DERPFrame::keySize);
            frame.payload.assign(payload.begin() + DERPFrame::keySize, payload.end());
            break;
        case DERPFrame::keepAlive:
            require(payload.empty());
            frame.kind = DERPServerFrame::Kind::keepAlive;
            break;
        case DERPFrame::peerGone:
            // Longer payloads pass too; the key is required but not copied into the frame.
            require(payload.size() >= DERPFrame::keySize);
            frame.kind = DERPServerFrame::Kind::peerGone;
            break;
        case DERPFrame::ping:
        case DERPFrame::pong:
            require(payload.size() == 8);
            frame.kind = type == DERPFrame::ping ? DERPServerFrame::Kind::ping : DERPServerFrame::Kind::pong;
            frame.payload.assign(payload.begin(), payload.end());
            break;
        case DERPFrame::restarting:
            require(payload.size() == 8);
            frame.kind = DERPServerFrame::Kind::restarting;
            // The delay is the first four bytes; the other four must be present but are not read.
            frame.reconnectInMilliseconds = base::loadU32BE(payload.data());
            break;
        default:
            break;
    }
    return frame;
}

}  // namespace velthor::fernhop
