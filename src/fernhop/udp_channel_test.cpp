// The UDP channel over real loopback sockets, the socket-address conversion,
// the interface list filter on a hand-built list and host lookups through a
// scripted resolver.

#include "fernhop/discovery/udp_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>

#include "fakes/broker/drive.hpp"
#include "http/name_resolver.hpp"
#include "fernhop/transport_error.hpp"
#include "platform/async/test_loop.hpp"
#include "platform/testing/raised_exceptions.hpp"

namespace velthor::fernhop {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using Code = TransportErrorCode;

// A plain IPv4 socket on 127.0.0.1 that sends to and reads from the channel.
class Peer4 {
public:
    Peer4() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Peer4() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    void sendTo(std::uint16_t port, const Bytes& payload) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address),
                  static_cast<ssize_t>(payload.size()));
    }
    Bytes receive() {
        Bytes buffer(70'000);
        const auto got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        buffer.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return buffer;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

struct Received {
    Bytes payload;
    DiscoveryEndpoint from;
};

class UDPChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        channel_ = UDPChannel::open(loop_.executor(), [this](Bytes payload, DiscoveryEndpoint from) {
            received_.push_back({std::move(payload), std::move(from)});
        });
    }
    void TearDown() override {
        channel_->close();
        loop_.runUntilIdle();
    }
    void waitFor(std::size_t count) {
        ASSERT_TRUE(velthor::testing::runUntil(loop_.context(), [&] { return received_.size() >= count; }));
    }
    Code sendFails(Bytes payload, DiscoveryEndpoint to) {
        try {
            loop_.run(channel_->send(std::move(payload), std::move(to)));
        } catch (const TransportError& error) {
            return error.code();
        }
        ADD_FAILURE() << "the send succeeded";
        return Code::invalidNonce;
    }

    async::TestLoop loop_;
    std::shared_ptr<UDPChannel> channel_;
    std::deque<Received> received_;
};

TEST_F(UDPChannelTest, IPv4DatagramsArriveWithDottedSendersAndEmptyOnesToo) {
    EXPECT_NE(channel_->port(), 0);
    Peer4 peer;
    peer.sendTo(channel_->port(), {1, 2, 3});
    peer.sendTo(channel_->port(), {});
    waitFor(2);
    EXPECT_EQ(received_[0].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(received_[0].from.description(), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_TRUE(received_[1].payload.empty());

    loop_.run(channel_->send({9, 8}, DiscoveryEndpoint{"127.0.0.1", peer.port()}));
    EXPECT_EQ(peer.receive(), (Bytes{9, 8}));
}

TEST_F(UDPChannelTest, OneReadEventTakesAtMost64Datagrams) {
    Peer4 peer;
    for (std::uint8_t i = 0; i < 100; ++i) peer.sendTo(channel_->port(), {i});
    // Every datagram is in the socket before the channel's first read event runs.
    waitFor(100);
    EXPECT_EQ(channel_->readEvents(), 2u);
    for (std::uint8_t i = 0; i < 100; ++i) EXPECT_EQ(received_[i].payload, Bytes{i});
}

// This process's anonymous resident memory (RssAnon), in bytes.
std::size_t residentAnonymousBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stoul(line.substr(8)) * 1024;
    }
    ADD_FAILURE() << "no RssAnon in /proc/self/status";
    return 0;
}

// The channel keeps 16 receive buffers of 65,536 bytes (1 MiB) from its first
// read on; every transport of a realm message has a channel. Memory that no
// datagram reached must stay untouched: a few small datagrams take a few pages,
// not the whole MiB.
TEST_F(UDPChannelTest, ReceiveBuffersTakeMemoryOnlyWhereDatagramsArrive) {
    Peer4 peer;
    const std::size_t before = residentAnonymousBytes();
    for (std::uint8_t i = 0; i < 3; ++i) peer.sendTo(channel_->port(), Bytes(100, i));
    waitFor(3);
    const std::size_t after = residentAnonymousBytes();
    EXPECT_LT(after - std::min(after, before), std::size_t{512} * 1024);
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(received_[i].payload, Bytes(100, i));
}

TEST_F(UDPChannelTest, SendChecksTheEndpointTheSizeAndTheChannelState) {
    Peer4 peer;
    const DiscoveryEndpoint to{"127.0.0.1", peer.port()};
    EXPECT_EQ(sendFails({1}, DiscoveryEndpoint{"relay.example", 3478}), Code::invalidEndpoint);
    loop_.run(channel_->send(Bytes(65'507, 7), to));
    EXPECT_EQ(peer.receive().size(), 65'507u);
    EXPECT_EQ(sendFails(Bytes(65'508, 7), to), Code::oversizedPacket);
    channel_->close();
    EXPECT_EQ(sendFails({1}, to), Code::closed);
}

// The channel keeps the last sender's and the last destination's address
// conversion: alternating senders and destinations must each come out right.
TEST_F(UDPChannelTest, AlternatingSendersAndBatchedSendsKeepEachAddressApart) {
    Peer4 first;
    Peer4 second;
    for (std::uint8_t i = 0; i < 6; ++i) (i % 2 == 0 ? first : second).sendTo(channel_->port(), {i});
    waitFor(6);
    for (std::uint8_t i = 0; i < 6; ++i) {
        EXPECT_EQ(received_[i].payload, Bytes{i});
        EXPECT_EQ(received_[i].from.port, (i % 2 == 0 ? first : second).port()) << int(i);
    }

    std::vector<Bytes> payloads;
    for (std::uint8_t i = 0; i < 100; ++i) payloads.push_back(Bytes(i == 70 ? 65'507 : i, i));
    const DiscoveryEndpoint toFirst{"127.0.0.1", first.port()};
    EXPECT_EQ(loop_.run(channel_->sendBatch(payloads, toFirst)), 100u);
    for (std::uint8_t i = 0; i < 100; ++i) ASSERT_EQ(first.receive(), payloads[i]) << int(i);
    EXPECT_EQ(loop_.run(channel_->sendBatch({{1}, {2}}, DiscoveryEndpoint{"127.0.0.1", second.port()})), 2u);
    loop_.run(channel_->send({3}, toFirst));
    EXPECT_EQ(second.receive(), Bytes{1});
    EXPECT_EQ(second.receive(), Bytes{2});
    EXPECT_EQ(first.receive(), Bytes{3});
}

// A batch leaves as one datagram per payload whatever runs of sizes it
// holds: more equal ones than one message may carry, a shorter one ending a
// run, a longer one after it, empty ones, a single one, and a run past
// 65,507 bytes together.
TEST_F(UDPChannelTest, EveryPayloadOfABatchArrivesAsItsOwnDatagramInOrder) {
    Peer4 peer;
    std::vector<std::size_t> sizes(66, 1312);
    for (const std::size_t size : {100, 1312, 1312, 40, 40, 0, 40, 2000, 0, 7}) sizes.push_back(size);
    for (int i = 0; i < 3; ++i) sizes.push_back(30'000);
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < sizes.size(); ++i) payloads.push_back(Bytes(sizes[i], static_cast<std::uint8_t>(i)));
    const DiscoveryEndpoint to{"127.0.0.1", peer.port()};
    for (std::size_t first = 0; first < payloads.size(); first += 70) {
        // In slices, so the peer's receive buffer holds each slice whole.
        const std::vector<Bytes> slice(payloads.begin() + static_cast<std::ptrdiff_t>(first),
                                       payloads.begin() + static_cast<std::ptrdiff_t>(std::min(first + 70, payloads.size())));
        EXPECT_EQ(loop_.run(channel_->sendBatch(slice, to)), slice.size());
        for (std::size_t i = 0; i < slice.size(); ++i) ASSERT_EQ(peer.receive(), slice[i]) << first + i;
    }
}

// A batch of another channel may arrive as one message per run of equal
// sizes (receive offload where the system has it): each datagram still
// reaches the handler on its own, in order, with its sender, the shorter
// one that ends a run too.
TEST_F(UDPChannelTest, DatagramsThatArriveTogetherReachTheHandlerOneByOne) {
    auto sender = UDPChannel::open(loop_.executor(), [](Bytes, DiscoveryEndpoint) {});
    std::vector<Bytes> payloads;
    for (int i = 0; i < 45; ++i) payloads.push_back(Bytes(1312, static_cast<std::uint8_t>(i)));
    payloads.push_back(Bytes(700, 0xEE));
    for (std::uint8_t i = 1; i <= 3; ++i) payloads.push_back(Bytes(92, i));
    payloads.push_back(Bytes(1312, 0xDD));
    EXPECT_EQ(loop_.run(sender->sendBatch(payloads, DiscoveryEndpoint{"127.0.0.1", channel_->port()})),
              payloads.size());
    waitFor(payloads.size());
    ASSERT_EQ(received_.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(received_[i].payload, payloads[i]) << i;
        EXPECT_EQ(received_[i].from.description(), "127.0.0.1:" + std::to_string(sender->port())) << i;
    }
    sender->close();
}

// A refused batch sends nothing: the next datagram the peer reads is the one
// sent after it.
TEST_F(UDPChannelTest, BatchChecksTheEndpointEverySizeAndTheChannelStateFirst) {
    Peer4 peer;
    const DiscoveryEndpoint to{"127.0.0.1", peer.port()};
    struct Case {
        const char* name;
        std::vector<Bytes> payloads;
        DiscoveryEndpoint to;
        Code expected;
    };
    const std::vector<Case> cases{
        {"host that is no literal", {{1}}, DiscoveryEndpoint{"relay.example", 3478}, Code::invalidEndpoint},
        {"oversized last payload", {{1}, Bytes(65'508, 7)}, to, Code::oversizedPacket},
    };
    for (const auto& each : cases) {
        try {
            loop_.run(channel_->sendBatch(each.payloads, each.to));
            ADD_FAILURE() << each.name << ": the batch was sent";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.code(), each.expected) << each.name;
        }
        loop_.run(channel_->send({9}, to));
        EXPECT_EQ(peer.receive(), Bytes{9}) << each.name;
    }
    EXPECT_EQ(loop_.run(channel_->sendBatch({}, to)), 0u);
    channel_->close();
    try {
        loop_.run(channel_->sendBatch({{1}}, to));
        ADD_FAILURE() << "a batch after close was sent";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code(), Code::closed);
    }
}

TEST(UDPChannelAddresses, TheConversionWritesIPv4MappedAsDottedAndRefusesZones) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(3478);
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);
    EXPECT_EQ(endpointFromSocketAddress(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped)->description(),
              "192.0.2.7:3478");
    // Scoped addresses (every link-local interface address is one) have no wire
    // form: refused, and without an exception, since the interface list meets
    // them at every invite.
    for (const char* scoped : {"fe80::1", "fe80::a00:27ff:fe4e:66a1", "ff02::1"}) {
        sockaddr_in6 withZone = mapped;
        inet_pton(AF_INET6, scoped, &withZone.sin6_addr);
        withZone.sin6_scope_id = 1;
        const auto raised = platform::testing::raisedExceptions();
        EXPECT_FALSE(endpointFromSocketAddress(reinterpret_cast<sockaddr*>(&withZone), sizeof withZone)) << scoped;
        EXPECT_EQ(platform::testing::raisedExceptions() - raised, 0u) << scoped;
    }
    sockaddr_in6 six = mapped;
    inet_pton(AF_INET6, "2001:db8:0:0::5", &six.sin6_addr);
    EXPECT_EQ(endpointFromSocketAddress(reinterpret_cast<sockaddr*>(&six), sizeof six)->description(),
              "[2001:db8::5]:3478");
}

// A hand-built interface list: entries own their addresses.
class InterfaceList {
public:
    void add(const char* name, unsigned flags, const char* address) {
        auto& storage = addresses_.emplace_back();
        if (std::strchr(address, ':') != nullptr) {
            auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
            six->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &six->sin6_addr);
            if (std::strncmp(address, "fe80", 4) == 0) six->sin6_scope_id = 2;
        } else {
            auto* four = reinterpret_cast<sockaddr_in*>(&storage);
            four->sin_family = AF_INET;
            inet_pton(AF_INET, address, &four->sin_addr);
        }
        auto& entry = entries_.emplace_back();
        entry.ifa_name = const_cast<char*>(name);
        entry.ifa_flags = flags;
        entry.ifa_addr = reinterpret_cast<sockaddr*>(&storage);
    }
    const ifaddrs* head() {
        for (std::size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
        return entries_.empty() ? nullptr : &entries_.front();
    }

private:
    std::deque<sockaddr_storage> addresses_;
    std::deque<ifaddrs> entries_;
};

TEST(UDPChannelAddresses, LocalAddressesSkipLoopbackLinkLocalDownAndDuplicates) {
    InterfaceList list;
    list.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
    list.add("eth0", IFF_UP, "fe80::1");
    list.add("eth0", IFF_UP, "2001:db8::5");
    list.add("eth0", IFF_UP, "192.0.2.10");
    list.add("eth1", IFF_UP, "192.0.2.10");
    list.add("eth2", 0, "198.51.100.1");
    list.add("eth3", IFF_UP, "0.0.0.0");
    const auto endpoints = interfaceEndpoints(list.head(), 41641);
    EXPECT_EQ(endpointTexts(endpoints), (std::vector<std::string>{"192.0.2.10:41641", "[2001:db8::5]:41641"}));
}

class ScriptedResolver final : public http::NameResolver {
public:
    void lookup(std::string host, std::uint16_t port, bool, Completion done) override {
        if (host == "nowhere.example") {
            done(boost::asio::error::host_not_found, {});
            return;
        }
        done({}, Endpoints{{asio::ip::make_address("192.0.2.1"), port},
                           {asio::ip::make_address("192.0.2.2"), port},
                           {asio::ip::make_address("2001:db8::1"), port}});
    }
};

TEST(UDPChannelAddresses, LookupsKeepTheResolversOrderAndNameTheFailure) {
    async::TestLoop loop;
    ScriptedResolver resolver;
    const auto endpoints = loop.run(resolveEndpoints(resolver, "stun.example", 3478));
    EXPECT_EQ(endpointTexts(endpoints),
              (std::vector<std::string>{"192.0.2.1:3478", "192.0.2.2:3478", "[2001:db8::1]:3478"}));
    try {
        loop.run(resolveEndpoints(resolver, "nowhere.example", 3478));
        ADD_FAILURE() << "the lookup succeeded";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code(), Code::connectionFailed);
        EXPECT_TRUE(error.detail().starts_with("UDP DNS: ")) << error.detail();
    }
}

}  // namespace
}  // namespace velthor::fernhop
