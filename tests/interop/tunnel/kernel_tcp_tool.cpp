// Our stack against the kernel's TCP. Run inside a fresh network namespace
// (kernel_tcp.py starts it under `unshare -Urn`): it makes a TUN device, gives
// the kernel side fd7a:115c:a1e0::1/64 and bridges every packet of the device
// to an IPStack that answers for fd7a:115c:a1e0::2. Then, with socat as the
// kernel's TCP endpoint:
//   1. the stack connects to socat listening on port 7000 and sends 2 MiB,
//      half-closes and closes (socat writes what it got to <dir>/from-stack);
//   2. socat sends <dir>/to-stack to the stack listening on port 7001, which
//      reads to the end of the stream.
// Every packet that crosses the device is written to <dir>/bridge.pcap
// (raw IP link type). Prints JSON with the SHA-256 of what the stack sent and
// received. Exits 77 when the TUN device cannot be made.
//
//   kernel_tcp_tool <dir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "fernhop/tunnel/ip_stack.hpp"
#include "fernhop/tunnel/socket_handles.hpp"

extern char** environ;

using namespace velthor;
using namespace velthor::fernhop;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

constexpr std::size_t kSize = 2 * 1024 * 1024;
const char* const kKernelAddress = "fd7a:115c:a1e0::1";
const Bytes kStackAddress{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// pcap with link type 101 (raw IP): the version nibble tells IPv6.
class Pcap {
public:
    explicit Pcap(const std::string& path) : out_(path, std::ios::binary) {
        const std::uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
        out_.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    void write(const Bytes& packet) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        const std::uint32_t record[] = {static_cast<std::uint32_t>(micros / 1000000),
                                        static_cast<std::uint32_t>(micros % 1000000),
                                        static_cast<std::uint32_t>(packet.size()),
                                        static_cast<std::uint32_t>(packet.size())};
        out_.write(reinterpret_cast<const char*>(record), sizeof record);
        out_.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
        ++count_;
    }
    std::size_t count() const { return count_; }

private:
    std::ofstream out_;
    std::size_t count_ = 0;
};

int run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + command[0]);
    }
    return pid;
}

int runAndWait(const std::vector<std::string>& command) {
    const pid_t pid = run(command);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sha256Hex(const Bytes& data) {
    unsigned char digest[32];
    SHA256(data.data(), data.size(), digest);
    return base::encodeHex(ByteView(digest, sizeof digest));
}

struct Bridge {
    asio::io_context context;
    asio::posix::stream_descriptor tun{context};
    platform::async::UptimeClock clock;
    std::shared_ptr<IPStack> stack;
    Pcap* pcap = nullptr;
};

asio::awaitable<void> toDevice(Bridge* bridge, Bytes packet) {
    bridge->pcap->write(packet);
    const ssize_t written = ::write(bridge->tun.native_handle(), packet.data(), packet.size());
    (void)written;  // a refused packet is a lost packet: TCP sends it again
    co_return;
}

asio::awaitable<void> fromDevice(Bridge* bridge) {
    Bytes buffer(65536);
    for (;;) {
        const std::size_t n = co_await bridge->tun.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        Bytes packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        bridge->pcap->write(packet);
        bridge->stack->receive(packet);  // on the stack's strand: this task runs there
    }
}

asio::awaitable<void> waitFor(Bridge* bridge, pid_t pid, const char* what) {
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(std::string(what) + " failed");
            co_return;
        }
        co_await bridge->clock.sleepFor(20ms);
    }
    throw std::runtime_error(std::string(what) + " did not end");
}

asio::awaitable<void> exchange(Bridge* bridge, std::string dir, Bytes outbound, std::string* report) {
    IPStack& stack = *bridge->stack;
    // 1. Stack to kernel.
    const pid_t listener = run({"socat", "-u", std::string("TCP6-LISTEN:7000,reuseaddr,bind=[") + kKernelAddress + "]",
                                "CREATE:" + dir + "/from-stack"});
    Bytes kernel(16);
    ::inet_pton(AF_INET6, kKernelAddress, kernel.data());
    std::optional<FernhopConnection> connection;
    for (int attempt = 0; attempt < 200 && !connection; ++attempt) {
        try {
            connection = co_await stack.connect(kernel, 7000);
        } catch (const FernhopTransportError& error) {
            if (error.code() != FernhopTransportErrorCode::connectionRefused) throw;
        }
        if (!connection) co_await bridge->clock.sleepFor(25ms);  // socat is not listening yet
    }
    if (!connection) throw std::runtime_error("socat never listened");
    co_await connection->write(outbound);
    co_await connection->closeWrite();
    co_await connection->close();
    co_await waitFor(bridge, listener, "socat listening on 7000");

    // 2. Kernel to stack.
    const FernhopListener ours = stack.listen(7001);
    const pid_t sender = run({"socat", "-u", "OPEN:" + dir + "/to-stack",
                              "TCP6:[fd7a:115c:a1e0::2]:7001"});
    const FernhopConnection inbound = co_await stack.accept(ours.id());
    Bytes received;
    for (;;) {
        Bytes chunk = co_await inbound.read(65536);
        if (chunk.empty()) break;
        received.insert(received.end(), chunk.begin(), chunk.end());
    }
    co_await inbound.close();
    co_await waitFor(bridge, sender, "socat sending to 7001");
    // Let the last acknowledgements reach the device before the capture ends.
    co_await bridge->clock.sleepFor(200ms);
    *report = std::string("{\"sentSha256\":\"") + sha256Hex(outbound) + "\",\"sentBytes\":" +
              std::to_string(outbound.size()) + ",\"receivedSha256\":\"" + sha256Hex(received) +
              "\",\"receivedBytes\":" + std::to_string(received.size()) + ",\"packets\":" +
              std::to_string(bridge->pcap->count()) + "}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kernel_tcp_tool <dir>\n";
        return 2;
    }
    ::alarm(240);  // a hung exchange ends the test instead of CTest's timeout
    const std::string dir = argv[1];
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    std::strncpy(request.ifr_name, "vt0", IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
        std::cerr << "cannot make a TUN device here (" << std::strerror(errno) << ")\n";
        return 77;
    }
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          std::vector<std::string>{"ip", "link", "set", "vt0", "mtu", "1280", "up"},
          std::vector<std::string>{"ip", "-6", "addr", "add", std::string(kKernelAddress) + "/64", "dev", "vt0", "nodad"}}) {
        if (runAndWait(command) != 0) {
            std::cerr << "cannot configure the TUN device\n";
            return 77;
        }
    }

    Bridge bridge;
    Pcap pcap(dir + "/bridge.pcap");
    bridge.pcap = &pcap;
    bridge.tun.assign(fd);
    bridge.stack = IPStack::make(kStackAddress, {.executor = bridge.context.get_executor(),
                                                 .uptimeClock = bridge.clock,
                                                 .sendPacket = [b = &bridge](Bytes p) { return toDevice(b, std::move(p)); }});
    Bytes outbound(kSize);
    std::mt19937_64 random(std::random_device{}());
    for (auto& byte : outbound) byte = static_cast<std::uint8_t>(random());

    std::string report;
    std::exception_ptr failure;
    auto reader = platform::async::spawn(bridge.stack->strand(), fromDevice(&bridge));
    auto done = platform::async::spawn(bridge.stack->strand(), exchange(&bridge, dir, outbound, &report));
    auto finish = [&]() -> asio::awaitable<void> {
        try {
            co_await done.value();
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        reader.cancel();
        bridge.stack->close();
        bridge.context.stop();
    };
    (void)platform::async::spawn(bridge.context.get_executor(), finish);
    bridge.context.run();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            std::cerr << "exchange failed: " << error.what() << "\n";
            return 1;
        }
    }
    std::cout << report << "\n";
    return 0;
}
