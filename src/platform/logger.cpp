#include "platform/logger.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>

namespace velthor::platform {
namespace {

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<LogSink> sink;
};

SinkSlot& sinkSlot() {
    static SinkSlot slot;
    return slot;
}

std::shared_ptr<LogSink> defaultSink() {
    static const std::shared_ptr<LogSink> sink = std::make_shared<SyslogSink>();
    return sink;
}

int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return LOG_DEBUG;
        case LogLevel::info: return LOG_INFO;
        case LogLevel::error: return LOG_ERR;
    }
    return LOG_ERR;
}

// "<PRI>Mmm dd hh:mm:ss velthor[pid]: category: message" (the BSD syslog line that
// syslog(3) sends; the time stamp is local time).
std::string syslogLine(LogLevel level, std::string_view category, std::string_view message) {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof stamp, "%h %e %T", &local) == 0) {
        stamp[0] = '\0';
    }
    std::string line;
    line.reserve(64 + category.size() + message.size());
    line += '<';
    line += std::to_string(LOG_USER | syslogPriority(level));
    line += '>';
    line += stamp;
    line += " velthor[";
    line += std::to_string(::getpid());
    line += "]: ";
    line += category;
    line += ": ";
    line += message;
    return line;
}

}  // namespace

SyslogSink::SyslogSink(std::string socketPath) : socketPath_(std::move(socketPath)) {}

SyslogSink::~SyslogSink() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

bool SyslogSink::connectLocked() noexcept {
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    socket_ = fd;
    return true;
}

void SyslogSink::write(LogLevel level, std::string_view /*subsystem*/, std::string_view category,
                       std::string_view message) noexcept {
    std::string line;
    try {
        line = syslogLine(level, category, message);
    } catch (const std::bad_alloc&) {
        return;  // out of memory: the line is lost
    }
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if ((socket_ < 0 || attempt > 0) && !connectLocked()) {
            return;
        }
        if (::send(socket_, line.data(), line.size(), MSG_NOSIGNAL) >= 0) {
            return;
        }
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET) {
            return;  // too long, or no buffer space: this line is lost
        }
    }
}

void CapturingLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                             std::string_view message) noexcept {
    try {
        std::lock_guard lock(mutex_);
        lines_.push_back(Line{level, std::string(subsystem), std::string(category), std::string(message)});
    } catch (...) {
        // Out of memory: a test sink may drop the line.
    }
}

std::vector<CapturingLogSink::Line> CapturingLogSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::shared_ptr<LogSink> logSink() {
    auto& slot = sinkSlot();
    std::lock_guard lock(slot.mutex);
    return slot.sink ? slot.sink : defaultSink();
}

void setLogSink(std::shared_ptr<LogSink> sink) {
    auto& slot = sinkSlot();
    std::lock_guard lock(slot.mutex);
    slot.sink = std::move(sink);
}

ScopedLogSink::ScopedLogSink(std::shared_ptr<LogSink> sink) {
    auto& slot = sinkSlot();
    std::lock_guard lock(slot.mutex);
    previous_ = std::exchange(slot.sink, std::move(sink));
}

ScopedLogSink::~ScopedLogSink() { setLogSink(std::move(previous_)); }

Logger::Logger(std::string_view category, std::string_view subsystem)
    : subsystem_(subsystem), category_(category) {}

Logger::Logger(std::string_view category, std::string_view subsystem, std::shared_ptr<LogSink> sink)
    : subsystem_(subsystem), category_(category), sink_(std::move(sink)) {}

void Logger::log(LogLevel level, std::string_view message) const {
    auto sink = sink_ ? sink_ : logSink();
    sink->write(level, subsystem_, category_, message);
}

}  // namespace velthor::platform
