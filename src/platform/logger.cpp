#include "platform/logger.hpp"

#include <syslog.h>

#include <climits>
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

int clampedLength(std::string_view text) {
    return text.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
}

}  // namespace

void SyslogSink::write(LogLevel level, std::string_view /*subsystem*/, std::string_view category,
                       std::string_view message) noexcept {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("velthor", LOG_PID, LOG_USER); });
    // The message is an argument, never the format.
    ::syslog(syslogPriority(level), "%.*s: %.*s", clampedLength(category), category.data(), clampedLength(message),
             message.data());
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
