/*
 * Reports that the machine woke, either from the login service's signal on the system bus or by
 * sampling two clocks on a timer. makeWakeSource picks between the two, and both report through
 * the callback given to start(). Signal and timer alike are delivered by Qt's event loop, so the
 * thread that calls start() has to run one.
 */
#include "app/dbus/wake_source.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QTimer>


#include "app/dbus/dbus_signal_relay.hpp"

namespace velthor::app::dbus {

Login1WakeSource::Login1WakeSource(const QDBusConnection& systemBus)
    : bus_(std::make_unique<QDBusConnection>(systemBus)) {}

Login1WakeSource::~Login1WakeSource() = default;

void Login1WakeSource::start(std::function<void()> onWake) {
    // The relay is the receiver of the subscription, so it is kept as a member; once it is
    // destroyed, Qt stops delivering to it.
    relay_ = std::make_unique<DBusSignalRelay>([onWake = std::move(onWake)](const QDBusMessage& message) {
        const auto arguments = message.arguments();
        // PrepareForSleep(b start): false once the machine resumed.
        if (arguments.size() == 1 && arguments[0].userType() == QMetaType::Bool && !arguments[0].toBool()) onWake();
    });
    bus_->connect(QString::fromLatin1(kLogin1Service), QString::fromLatin1(kLogin1Path),
                  QString::fromLatin1(kLogin1ManagerInterface), QStringLiteral("PrepareForSleep"), relay_.get(),
                  SLOT(deliver(QDBusMessage)));
}

SleepGapWakeSource::SleepGapWakeSource(std::function<ClockSample()> clocks, std::chrono::milliseconds interval,
                                       std::chrono::milliseconds threshold)
    : clocks_(std::move(clocks)), interval_(interval), threshold_(threshold) {}

SleepGapWakeSource::~SleepGapWakeSource() = default;

void SleepGapWakeSource::start(std::function<void()> onWake) {
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(interval_);
    // The baseline is taken at start(), so earlier sleep is not reported. The watch sits behind a
    // shared pointer because the lambda's captures are const while observe() changes the baseline.
    auto watch = std::make_shared<SleepGapWatch>(clocks_(), threshold_);
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(),
                     [watch, clocks = clocks_, onWake = std::move(onWake)] {
                         // A wake is noticed at the next tick after resuming, and several sleeps
                         // between two ticks give one call.
                         if (watch->observe(clocks())) onWake();
                     });
    timer_->start();
}

std::unique_ptr<WakeSource> makeWakeSource(const QDBusConnection& systemBus) {
    if (systemBus.isConnected()) {
        if (auto* daemon = systemBus.interface()) {
            const auto service = QString::fromLatin1(kLogin1Service);
            const QDBusReply<bool> running = daemon->isServiceRegistered(service);
            const QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
            // A service that can be activated counts even if it is not running yet, as the
            // subscription goes by name. An invalid reply counts as a no for its own query only.
            if ((running.isValid() && running.value()) ||
                (activatable.isValid() && activatable.value().contains(service)))
                return std::make_unique<Login1WakeSource>(systemBus);
        }
    }
    return std::make_unique<SleepGapWakeSource>();
}

}  // namespace velthor::app::dbus
