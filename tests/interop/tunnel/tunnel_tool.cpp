// Our side of the tunnel's outside checks, driven by the Python scripts beside
// it. Keys are test keys made up by the scripts (or drawn here for the pcap).
//
//   tunnel_tool constants
//       JSON: the initial chaining key and hash, and TAI64N of fixed times.
//   tunnel_tool initiate <private> <peer public> <psk> <port>
//       Handshake as initiator with 127.0.0.1:<port> over UDP (a cookie
//       reply is answered with the initiation rebuilt with its MAC2), then
//       one transport message each way; prints the peer's inner packet in
//       hex.
//   tunnel_tool respond <private> <peer public> <psk> [load]
//       Prints the bound UDP port, answers one initiation, prints the inner
//       packet of the first transport message and answers it with one.
//       With "load" it is under load: an initiation without the MAC2 of
//       the cookie for its sender's address (IPv4 address and port) gets a
//       cookie reply, and the next one is read.
//   tunnel_tool pcap <file> <keylog>
//       A handshake and transport data between two in-memory peers written
//       as a pcap of UDP datagrams, with a keylog for the dissector; prints
//       JSON with the static keys and the inner packets sent; a last frame
//       repeats the initiation with one MAC1 bit changed.
//   tunnel_tool packets <count>
//       <count> TCP and UDP packets built by the stack's builders, in hex,
//       one per line (a fixed pseudo-random sequence).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "fernhop/keys/node_keys.hpp"
#include "fernhop/tunnel/packet.hpp"
#include "fernhop/tunnel/wireguard.hpp"

using nlohmann::json;
using namespace velthor;
using namespace velthor::fernhop;

namespace {

Bytes fromHex(const std::string& text) {
    auto bytes = base::decodeHex(text);
    if (!bytes) throw std::invalid_argument("bad hex");
    return *bytes;
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const TunnelAddress kOurs{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const TunnelAddress kTheirs{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

Bytes innerPacket(const std::string& text) {
    return packet::makeUDPPacket(kOurs, kTheirs, 40000, 7000, base::asBytes(text));
}

class Udp {
public:
    Udp() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket");
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
    }
    ~Udp() { ::close(fd_); }
    int port() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    void sendTo(const Bytes& data, const sockaddr_in& to) {
        if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            throw std::runtime_error("sendto");
        }
    }
    Bytes receive(sockaddr_in& from) {
        Bytes buffer(70000);
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) throw std::runtime_error("no datagram within 10 s");
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    return to;
}

int constants() {
    json out;
    out["C0"] = base::encodeHex(WireGuard::initialChainingKey());
    out["H0"] = base::encodeHex(WireGuard::initialHash());
    for (const double t : {0.5, 1'700'000'000.25, 4'294'967'296.999999}) {
        out["tai64n"].push_back({t, base::encodeHex(tai64nTimestamp(t))});
    }
    std::cout << out.dump() << "\n";
    return 0;
}

int initiate(char** argv) {
    WireGuard wg(fromHex(argv[2]), fromHex(argv[3]), fromHex(argv[4]));
    Udp udp;
    const sockaddr_in peer = loopback(std::stoi(argv[5]));
    udp.sendTo(wg.createInitiation(wallNow()), peer);
    sockaddr_in from{};
    // A cookie reply gives the initiation again, with its MAC2.
    auto confirmed = wg.receive(udp.receive(from), wallNow());
    while (!confirmed.handshakeCompleted && confirmed.response) {
        udp.sendTo(*confirmed.response, peer);
        confirmed = wg.receive(udp.receive(from), wallNow());
    }
    if (!confirmed.handshakeCompleted || !confirmed.response) throw std::runtime_error("no session");
    udp.sendTo(*confirmed.response, peer);
    udp.sendTo(wg.encrypt(innerPacket("from the initiator under test"), wallNow()), peer);
    const auto reply = wg.receive(udp.receive(from), wallNow());
    if (!reply.plaintext) throw std::runtime_error("no inner packet");
    std::cout << base::encodeHex(*reply.plaintext) << "\n";
    return 0;
}

// The sender's transport address as the cookie covers it: the IPv4 address
// and the port, in network order.
Bytes sourceOf(const sockaddr_in& from) {
    Bytes source(6);
    std::memcpy(source.data(), &from.sin_addr.s_addr, 4);
    std::memcpy(source.data() + 4, &from.sin_port, 2);
    return source;
}

int respond(char** argv, bool underLoad) {
    WireGuard wg(fromHex(argv[2]), fromHex(argv[3]), fromHex(argv[4]));
    Udp udp;
    std::cout << udp.port() << std::endl;
    sockaddr_in from{};
    const auto receive = [&] {
        const Bytes message = udp.receive(from);
        const Bytes source = sourceOf(from);
        return wg.receive(message, wallNow(), underLoad ? std::optional<ByteView>(source) : std::nullopt, underLoad);
    };
    for (;;) {
        const auto answered = receive();
        if (!answered.response) throw std::runtime_error("no response");
        udp.sendTo(*answered.response, from);
        if (WireGuard::messageType(*answered.response) != 3u) break;  // a cookie reply: the next one
    }
    const auto first = receive();
    if (!first.handshakeCompleted || !first.plaintext) throw std::runtime_error("no confirming packet");
    std::cout << base::encodeHex(*first.plaintext) << std::endl;
    udp.sendTo(wg.encrypt(innerPacket("from the responder under test"), wallNow()), from);
    return 0;
}

// pcap (LINKTYPE_RAW: IPv4 packets) of UDP datagrams between two loopback
// addresses. The outer checksums are left 0 (none, allowed for UDP over IPv4).
class Pcap {
public:
    explicit Pcap(const std::string& path) : out_(path, std::ios::binary) {
        const std::uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
        out_.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    void datagram(bool fromInitiator, const Bytes& payload) {
        Bytes ip(28, 0);
        ip[0] = 0x45;
        const std::size_t total = ip.size() + payload.size();
        ip[2] = static_cast<std::uint8_t>(total >> 8);
        ip[3] = static_cast<std::uint8_t>(total);
        ip[8] = 64;
        ip[9] = 17;
        const std::uint8_t a[] = {127, 0, 0, 1};
        const std::uint8_t b[] = {127, 0, 0, 2};
        std::copy(a, a + 4, ip.begin() + (fromInitiator ? 12 : 16));
        std::copy(b, b + 4, ip.begin() + (fromInitiator ? 16 : 12));
        std::uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
        while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
        ip[10] = static_cast<std::uint8_t>(~sum >> 8);
        ip[11] = static_cast<std::uint8_t>(~sum);
        const int sourcePort = fromInitiator ? 51820 : 51821;
        const int destinationPort = fromInitiator ? 51821 : 51820;
        ip[20] = static_cast<std::uint8_t>(sourcePort >> 8);
        ip[21] = static_cast<std::uint8_t>(sourcePort);
        ip[22] = static_cast<std::uint8_t>(destinationPort >> 8);
        ip[23] = static_cast<std::uint8_t>(destinationPort);
        const std::size_t udpLength = 8 + payload.size();
        ip[24] = static_cast<std::uint8_t>(udpLength >> 8);
        ip[25] = static_cast<std::uint8_t>(udpLength);
        ip.insert(ip.end(), payload.begin(), payload.end());
        const std::uint32_t record[] = {static_cast<std::uint32_t>(1'700'000'000 + count_), 0,
                                        static_cast<std::uint32_t>(ip.size()), static_cast<std::uint32_t>(ip.size())};
        out_.write(reinterpret_cast<const char*>(record), sizeof record);
        out_.write(reinterpret_cast<const char*>(ip.data()), static_cast<std::streamsize>(ip.size()));
        ++count_;
    }

private:
    std::ofstream out_;
    int count_ = 0;
};

int pcap(char** argv) {
    const NodePrivateKey initiatorKey = NodePrivateKey::generate();
    const NodePrivateKey responderKey = NodePrivateKey::generate();
    const PresharedKey psk = PresharedKey::generate();
    WireGuard initiator(initiatorKey.rawValue(), responderKey.publicKey().bytes(), psk.rawValue());
    WireGuard responder(responderKey.rawValue(), initiatorKey.publicKey().bytes(), psk.rawValue());
    Pcap file(argv[2]);
    const double now = wallNow();

    const Bytes initiation = initiator.createInitiation(now);
    {
        std::ofstream keylog(argv[3]);
        keylog << "LOCAL_STATIC_PRIVATE_KEY = " << base::encodeBase64(initiatorKey.rawValue()) << "\n"
               << "REMOTE_STATIC_PUBLIC_KEY = " << base::encodeBase64(responderKey.publicKey().bytes()) << "\n"
               << "LOCAL_EPHEMERAL_PRIVATE_KEY = " << base::encodeBase64(initiator.pending()->ephemeral) << "\n"
               << "PRESHARED_KEY = " << base::encodeBase64(psk.rawValue()) << "\n";
    }
    file.datagram(true, initiation);
    const auto response = responder.receive(initiation, now);
    file.datagram(false, *response.response);
    const auto keepalive = initiator.receive(*response.response, now);
    file.datagram(true, *keepalive.response);
    responder.receive(*keepalive.response, now);

    json out;
    out["initiatorPrivate"] = base::encodeBase64(initiatorKey.rawValue());
    out["initiatorPublic"] = base::encodeBase64(initiatorKey.publicKey().bytes());
    out["responderPrivate"] = base::encodeBase64(responderKey.rawValue());
    out["responderPublic"] = base::encodeBase64(responderKey.publicKey().bytes());
    for (int i = 0; i < 3; ++i) {
        const bool fromInitiator = i % 2 == 0;
        const Bytes inner = innerPacket("inner packet " + std::to_string(i));
        WireGuard& sender = fromInitiator ? initiator : responder;
        file.datagram(fromInitiator, sender.encrypt(inner, now));
        out["inner"].push_back(base::encodeHex(inner));
    }
    // The initiation again with one bit of MAC1 changed: the dissector must
    // not find its receiver.
    Bytes badMac = initiation;
    badMac[WireGuard::kInitiationSize - 32] ^= 0x01;
    file.datagram(true, badMac);
    std::cout << out.dump() << "\n";
    return 0;
}

int packets(char** argv) {
    const int count = std::stoi(argv[2]);
    std::mt19937 random(20240601);
    auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    for (int i = 0; i < count; ++i) {
        TunnelAddress source{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
        TunnelAddress destination{};
        for (std::size_t b = 6; b < 16; ++b) source[b] = static_cast<std::uint8_t>(below(256));
        for (auto& b : destination) b = static_cast<std::uint8_t>(below(256));
        destination[0] = 0xfd;
        Bytes payload(below(2) == 0 ? below(1221) : below(40));
        for (auto& b : payload) b = static_cast<std::uint8_t>(below(256));
        Bytes built;
        if (below(2) == 0) {
            payload.resize(std::min<std::size_t>(payload.size(), packet::kMaximumTCPPayload));
            static const std::uint8_t flags[] = {0x02, 0x12, 0x18, 0x11, 0x10, 0x14, 0x04};
            const packet::TCPSegmentFields fields{static_cast<std::uint16_t>(1 + below(65535)),
                                                  static_cast<std::uint16_t>(1 + below(65535)),
                                                  static_cast<std::uint32_t>(random()),
                                                  static_cast<std::uint32_t>(random()),
                                                  flags[below(7)],
                                                  static_cast<std::uint16_t>(below(65536))};
            if (fields.flags & packet::tcp_flag::syn) payload.clear();
            built = packet::makeTCPPacket(source, destination, fields, payload);
        } else {
            built = packet::makeUDPPacket(source, destination, static_cast<std::uint16_t>(1 + below(65535)),
                                          static_cast<std::uint16_t>(1 + below(65535)), payload);
        }
        std::cout << base::encodeHex(built) << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "constants" && argc == 2) return constants();
        if (mode == "initiate" && argc == 6) return initiate(argv);
        if (mode == "respond" && argc == 5) return respond(argv, false);
        if (mode == "respond" && argc == 6 && std::string(argv[5]) == "load") return respond(argv, true);
        if (mode == "pcap" && argc == 4) return pcap(argv);
        if (mode == "packets" && argc == 3) return packets(argv);
        std::cerr << "usage: see the head of tunnel_tool.cpp\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "tunnel_tool: " << error.what() << "\n";
        return 1;
    }
}
