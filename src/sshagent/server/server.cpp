// The socket side of the agent: the listener with its directory checks and lock,
// the accept loop with its 16 slots (a new connection takes the slot of the one
// idle longest when all are taken), and the three workers of one connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/secret_bytes.hpp"
#include "sshagent/server/agent.hpp"

namespace velthor::sshagent::server {
namespace {

using base::SecretBytes;
using SteadyClock = std::chrono::steady_clock;

constexpr auto readWindow = std::chrono::seconds(960);
constexpr auto writeWindow = std::chrono::seconds(5);
constexpr auto probeWindow = std::chrono::milliseconds(200);
// How long a new connection waits for the slot of the idle connection it closed.
constexpr auto evictionWindow = std::chrono::seconds(1);

// Waits until `fd` is ready for `events` (or reports an error or hang-up, which
// the following read or write then sees). False when the deadline passes first.
bool waitFor(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool readFully(int fd, std::uint8_t* out, std::size_t size, SteadyClock::time_point deadline) {
    while (size > 0) {
        if (!waitFor(fd, POLLIN, deadline)) return false;
        const ssize_t got = ::recv(fd, out, size, MSG_DONTWAIT);
        if (got > 0) {
            out += got;
            size -= static_cast<std::size_t>(got);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return true;
}

bool writeFully(int fd, const std::uint8_t* data, std::size_t size, SteadyClock::time_point deadline) {
    while (size > 0) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        const ssize_t sent = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
        } else if (sent == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return true;
}

bool fillAddress(sockaddr_un& address, const std::string& path) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// mkdir -p with mode 0700 for every directory it creates.
bool makeDirectories(const std::string& directory) {
    for (std::size_t position = 1;; ++position) {
        position = directory.find('/', position);
        const std::string prefix = directory.substr(0, position);
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (position == std::string::npos) return true;
    }
}

// True when a server answers on the socket within 200 ms.
bool liveSocket(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const timeval limit{0, static_cast<suseconds_t>(std::chrono::microseconds(probeWindow).count())};
    ::setsockopt(probe, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return live;
}

}  // namespace

void Listener::close() noexcept {
    if (closed_) return;
    closed_ = true;
    ::close(fd_);
    ::unlink(path_.c_str());
    ::close(lockFd_);
}

std::unique_ptr<Listener> Listen(std::string_view pathView) {
    const rlimit noCore{0, 0};
    if (::setrlimit(RLIMIT_CORE, &noCore) != 0) fail();
    if (pathView.empty() || pathView.front() != '/' || pathView.find('\0') != std::string_view::npos) fail();
    const std::string path(pathView);
    sockaddr_un address;
    if (!fillAddress(address, path)) fail();

    const std::string directory = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    if (!makeDirectories(directory)) fail();
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 0777) != 0700 ||
        info.st_uid != ::getuid())
        fail();

    const std::string lockPath = directory + "/daemon.lock";
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0) fail();
    auto refuse = [&](int listening) {
        if (listening >= 0) ::close(listening);
        ::close(lockFd);
        fail();
    };
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) refuse(-1);

    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode) || liveSocket(address)) refuse(-1);
        if (::unlink(path.c_str()) != 0) refuse(-1);
    } else if (errno != ENOENT) {
        refuse(-1);
    }

    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listening < 0) refuse(-1);
    // The socket file takes its mode from the socket's own inode (less the
    // umask) when bind makes it, so it is 0600 from the moment it appears; the
    // chmod after listen only confirms it. Without this a client could find the
    // file with the umask's mode before the chmod.
    if (::fchmod(listening, 0600) != 0) refuse(listening);
    if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) refuse(listening);
    if (::listen(listening, SOMAXCONN) != 0 || ::chmod(path.c_str(), 0600) != 0) {
        ::unlink(path.c_str());
        refuse(listening);
    }
    return std::unique_ptr<Listener>(new Listener(listening, lockFd, path));
}

namespace {

// One connection's state, shared by its reader, its serving loop and the
// accept loop: the frames read and not yet answered (at most two: one in
// service and one waiting), and whether the connection is idle (between
// frames with nothing to answer) and since when.
struct FrameQueue {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<SecretBytes> frames;
    bool serving = false;
    bool reading = false;  // bytes of the next frame have arrived
    bool closed = false;
    SteadyClock::time_point idleSince = SteadyClock::now();
    Context* connection = nullptr;  // while the connection is served

    // Called with `mutex` held.
    bool idle() const noexcept { return !reading && !serving && frames.empty() && !closed; }
};

constexpr std::size_t maximumUnanswered = 2;

void readFrames(int fd, Context& connection, FrameQueue& queue) {
    for (;;) {
        const auto deadline = SteadyClock::now() + readWindow;
        if (!waitFor(fd, POLLIN, deadline)) break;
        {
            std::lock_guard lock(queue.mutex);
            queue.reading = true;
        }
        std::uint8_t header[4];
        if (!readFully(fd, header, sizeof header, deadline)) break;
        const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                     (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
        if (length == 0 || length > maximumFrameBody) break;
        SecretBytes frame(std::size_t{length} + 4);  // wiped however it goes
        std::memcpy(frame.data(), header, sizeof header);
        if (!readFully(fd, frame.data() + sizeof header, length, deadline)) break;
        std::lock_guard lock(queue.mutex);
        queue.reading = false;
        // A third request while one is served and one waits ends the connection.
        if (connection.cancelled() || queue.frames.size() + (queue.serving ? 1 : 0) >= maximumUnanswered) break;
        queue.frames.push_back(std::move(frame));
        queue.ready.notify_all();
    }
    {
        std::lock_guard lock(queue.mutex);
        queue.closed = true;
    }
    queue.ready.notify_all();
    connection.cancel();
}

SecretBytes answer(ConnectionAgent& agent, const SecretBytes& frame) {
    const std::uint8_t type = frame[4];
    Bytes body = (type == message::requestIdentities || type == message::signRequest || type == message::extension)
                     ? replyTo(agent, ByteView(frame.data() + 4, frame.size() - 4))
                     : Bytes{message::failure};
    SecretBytes reply(body.size() + 4);
    const auto length = static_cast<std::uint32_t>(body.size());
    reply[0] = static_cast<std::uint8_t>(length >> 24);
    reply[1] = static_cast<std::uint8_t>(length >> 16);
    reply[2] = static_cast<std::uint8_t>(length >> 8);
    reply[3] = static_cast<std::uint8_t>(length);
    std::memcpy(reply.data() + 4, body.data(), body.size());
    base::secureWipe(body);
    return reply;
}

void serveFrames(int fd, const Context& connection, FrameQueue& queue, ConnectionAgent& agent) {
    for (;;) {
        std::optional<SecretBytes> frame;
        {
            std::unique_lock lock(queue.mutex);
            queue.ready.wait(lock, connection.token(), [&] { return !queue.frames.empty() || queue.closed; });
            if (connection.cancelled() || queue.frames.empty()) return;
            frame.emplace(std::move(queue.frames.front()));
            queue.frames.pop_front();
            queue.serving = true;
        }
        const SecretBytes reply = answer(agent, *frame);
        frame.reset();
        if (connection.cancelled()) return;
        if (!writeFully(fd, reply.data(), reply.size(), SteadyClock::now() + writeWindow)) return;
        std::lock_guard lock(queue.mutex);
        queue.serving = false;
        if (queue.idle()) queue.idleSince = SteadyClock::now();
    }
}

struct ShutDown {
    int fd;
    void operator()() const noexcept { ::shutdown(fd, SHUT_RDWR); }
};

}  // namespace

namespace {

// Serves one connection with the given state, which the accept loop may read
// (and whose connection it may cancel) while the connection is served.
void serveConnection(const Context& context, int fd, Backend& backend, FrameQueue& queue) {
    Context connection(context.token());
    {
        std::lock_guard lock(queue.mutex);
        queue.connection = &connection;
    }
    std::thread reader;
    try {
        reader = std::thread([fd, &connection, &queue] { readFrames(fd, connection, queue); });
    } catch (const std::system_error&) {
        std::lock_guard lock(queue.mutex);
        queue.connection = nullptr;
        queue.closed = true;
        ::close(fd);
        return;
    }
    {
        // The watcher: cancellation ends a blocked read or write.
        const std::stop_callback watcher(connection.token(), ShutDown{fd});
        ConnectionAgent agent(connection, backend);
        serveFrames(fd, connection, queue, agent);
        ::shutdown(fd, SHUT_RDWR);
        connection.cancel();
        reader.join();
    }
    std::lock_guard lock(queue.mutex);
    queue.connection = nullptr;
    queue.closed = true;
    ::close(fd);
    queue.frames.clear();
}

}  // namespace

void ServeConn(const Context& context, int fd, Backend& backend) {
    FrameQueue queue;
    serveConnection(context, fd, backend, queue);
}

namespace {

struct Slots {
    std::mutex mutex;
    std::condition_variable done;
    int active = 0;
    std::vector<std::shared_ptr<FrameQueue>> connections;
};

// With every slot taken: cancels the connection that has been idle longest
// with no request in progress, and waits (briefly) until its slot is free.
// False when no connection is idle or the slot did not free in time.
bool freeIdleSlot(Slots& slots, std::unique_lock<std::mutex>& lock) {
    FrameQueue* oldest = nullptr;
    std::unique_lock<std::mutex> oldestLock;
    for (const auto& queue : slots.connections) {
        std::unique_lock queueLock(queue->mutex);
        if (queue->connection == nullptr || !queue->idle()) continue;
        if (oldest == nullptr || queue->idleSince < oldest->idleSince) {
            oldest = queue.get();
            oldestLock = std::move(queueLock);
        }
    }
    if (oldest == nullptr) return false;
    oldest->connection->cancel();
    oldestLock.unlock();
    return slots.done.wait_for(lock, evictionWindow, [&] { return slots.active < maximumConnections; });
}

struct Wake {
    int fd;
    void operator()() const noexcept {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
};

}  // namespace

void ServeListener(const Context& context, const Listener& listener, Backend& backend) {
    Context child(context.token());
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) fail();
    const auto slots = std::make_shared<Slots>();
    {
        const std::stop_callback watcher(child.token(), Wake{wake});
        for (;;) {
            pollfd entries[2] = {{listener.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (entries[1].revents != 0) break;
            const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            auto queue = std::make_shared<FrameQueue>();
            {
                std::unique_lock lock(slots->mutex);
                if (slots->active >= maximumConnections && !freeIdleSlot(*slots, lock)) {
                    ::close(fd);
                    continue;
                }
                ++slots->active;
                slots->connections.push_back(queue);
            }
            auto leave = [slots, queue] {
                std::lock_guard lock(slots->mutex);
                std::erase(slots->connections, queue);
                --slots->active;
                slots->done.notify_all();
            };
            auto serve = [queue, fd, &child, &backend, leave] {
                serveConnection(child, fd, backend, *queue);
                leave();
            };
            try {
                std::thread(std::move(serve)).detach();
            } catch (const std::system_error&) {
                ::close(fd);
                leave();
            }
        }
    }
    const bool cancelled = child.cancelled();
    child.cancel();
    {
        std::unique_lock lock(slots->mutex);
        slots->done.wait(lock, [&] { return slots->active == 0; });
    }
    ::close(wake);
    if (!cancelled) fail();
}

}  // namespace velthor::sshagent::server
