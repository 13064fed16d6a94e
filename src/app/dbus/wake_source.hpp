#pragma once
// Wake from sleep: something that calls back once the machine resumed.
//
// - Login1WakeSource: logind's PrepareForSleep(false) on the system bus
//   (org.freedesktop.login1.Manager at /org/freedesktop/login1, sent by
//   org.freedesktop.login1); PrepareForSleep(true), the signal before
//   suspending, is ignored.
// - SleepGapWakeSource: where there is no system bus (or no logind on it),
//   samples CLOCK_BOOTTIME and CLOCK_MONOTONIC on a timer; a gap that grew by
//   more than the threshold means the machine slept (sleep_gap.hpp). It
//   notices a wake within one interval.
// - FakeWakeSource: wake() calls back, for tests.
//
// makeWakeSource picks the logind source when the given bus is connected and
// org.freedesktop.login1 is running or activatable on it, else the clock-gap
// fallback. The callback runs on the thread of the Qt event loop; a source
// calls nothing once destroyed.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "app/dbus/sleep_gap.hpp"

class QDBusConnection;
class QTimer;

namespace velthor::app::dbus {

class DBusSignalRelay;

inline constexpr const char* kLogin1Service = "org.freedesktop.login1";
inline constexpr const char* kLogin1Path = "/org/freedesktop/login1";
inline constexpr const char* kLogin1ManagerInterface = "org.freedesktop.login1.Manager";

inline constexpr std::chrono::milliseconds kSleepGapInterval{5000};
inline constexpr std::chrono::milliseconds kSleepGapThreshold{3000};

class WakeSource {
public:
    virtual ~WakeSource() = default;
    // Starts calling `onWake` after every wake; call once.
    virtual void start(std::function<void()> onWake) = 0;
    // What the source listens to, for the log: "logind", "clock gap" or "fake".
    virtual std::string_view kind() const noexcept = 0;
};

class Login1WakeSource final : public WakeSource {
public:
    explicit Login1WakeSource(const QDBusConnection& systemBus);
    ~Login1WakeSource() override;
    void start(std::function<void()> onWake) override;
    std::string_view kind() const noexcept override { return "logind"; }

private:
    std::unique_ptr<QDBusConnection> bus_;
    std::unique_ptr<DBusSignalRelay> relay_;
};

class SleepGapWakeSource final : public WakeSource {
public:
    explicit SleepGapWakeSource(std::function<ClockSample()> clocks = readClocks,
                                std::chrono::milliseconds interval = kSleepGapInterval,
                                std::chrono::milliseconds threshold = kSleepGapThreshold);
    ~SleepGapWakeSource() override;
    void start(std::function<void()> onWake) override;
    std::string_view kind() const noexcept override { return "clock gap"; }

private:
    std::function<ClockSample()> clocks_;
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds threshold_;
    std::unique_ptr<QTimer> timer_;
};

class FakeWakeSource final : public WakeSource {
public:
    void start(std::function<void()> onWake) override { onWake_ = std::move(onWake); }
    std::string_view kind() const noexcept override { return "fake"; }
    void wake() {
        if (onWake_) onWake_();
    }

private:
    std::function<void()> onWake_;
};

std::unique_ptr<WakeSource> makeWakeSource(const QDBusConnection& systemBus);

}  // namespace velthor::app::dbus
