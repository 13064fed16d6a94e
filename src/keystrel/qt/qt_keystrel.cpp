/*
 * Feeds Qt input into Keystrel: an application-wide event filter turns key, mouse button, wheel
 * and gesture events into Keystrel events and offers them to the installed monitors, and a
 * swallowed one goes no further in Qt. The filter remembers the identity and outcome of the last
 * input, so further deliveries of it reuse the first decision. Timers run on the Qt event loop and
 * are cancelled by destroying their handle. One owning object publishes scheduler, dispatcher and
 * input probes globally and withdraws them before its members die.
 */
#include "keystrel/qt/qt_keystrel.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <bit>
#include <time.h>

#include "keystrel/matching.hpp"
#include "keystrel/qt/key_mapping.hpp"
#include "keystrel/qt/xkb_layout.hpp"

namespace velthor::keystrel::qt {
namespace {

// Owns one timer; destroying the handle cancels the call. The QPointer turns null if the timer is
// deleted elsewhere, so the destructor never touches a dead one.
class QtCall final : public ScheduledCall {
public:
    explicit QtCall(QTimer* timer) : timer_(timer) {}
    ~QtCall() override {
        if (timer_) {
            timer_->stop();
            timer_->deleteLater();  // it may be the timer whose call is running now
        }
    }

private:
    QPointer<QTimer> timer_;
};

// Packs two coordinates in sixteenths, x in the upper 32 bits and y in the lower. The unsigned
// 32-bit step keeps a negative y from sign-extending over x: (1.5, -1) gives 24 and -16, so
// 0x00000018FFFFFFF0.
std::uint64_t packPoint(double x, double y) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(x * 16))) << 32) |
           static_cast<std::uint32_t>(static_cast<std::int32_t>(y * 16));
}

bool editableTextHasFocus() {
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr) return false;
    // A read-only editor doesn't count, so a focused recorder field, itself a read-only QLineEdit,
    // answers false.
    if (const auto* line = qobject_cast<QLineEdit*>(focus)) return !line->isReadOnly();
    if (const auto* text = qobject_cast<QTextEdit*>(focus)) return !text->isReadOnly();
    if (const auto* plain = qobject_cast<QPlainTextEdit*>(focus)) return !plain->isReadOnly();
    return false;
}

}  // namespace

Scheduler::Duration QtScheduler::now() const {
    // This clock goes on counting while the machine is suspended, unlike CLOCK_MONOTONIC.
    timespec time{};
    clock_gettime(CLOCK_BOOTTIME, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

ScheduledCallHandle QtScheduler::schedule(Duration delay, std::function<void()> call) {
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [call = std::move(call)] {
        const auto keep = call;  // the call may destroy its own handle and timer
        keep();
    });
    // Rounded up so that a call isn't asked for early: 1500 microseconds become 2 ms, where
    // truncation would give 1.
    timer->start(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(delay).count()));
    return std::make_unique<QtCall>(timer);
}

struct QtEventMonitorHost::Monitor {
    EventMask mask;
    std::function<bool(const Event&)> handler;
};

QtEventMonitorHost::QtEventMonitorHost() = default;

QtEventMonitorHost::~QtEventMonitorHost() {
    if (filtering_ && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

EventMonitorHost::Token QtEventMonitorHost::install(EventMask mask, std::function<bool(const Event&)> handler) {
    auto monitor = std::make_shared<Monitor>(Monitor{mask, std::move(handler)});
    monitors_.push_back(monitor);
    if (!filtering_ && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->installEventFilter(this);
        filtering_ = true;
    }
    return monitor;
}

void QtEventMonitorHost::remove(const Token& token) {
    std::erase_if(monitors_, [&](const auto& monitor) { return monitor == token; });
    if (monitors_.empty() && filtering_ && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeEventFilter(this);
        filtering_ = false;
    }
}

bool QtEventMonitorHost::deliver(const Event& event) {
    // As local monitors chain: a monitor that swallows the event ends it.
    const auto monitors = monitors_;
    // The copied list keeps a monitor and its handler alive when a handler removes it mid-loop; a
    // monitor removed this way can still be called in this pass.
    for (const auto& monitor : monitors) {
        if (!maskContains(monitor->mask, event.type)) continue;
        ++delivered_;
        if (monitor->handler(event)) return true;
    }
    return false;
}

bool QtEventMonitorHost::eventFilter(QObject* watched, QEvent* qevent) {
    Identity identity;
    switch (qevent->type()) {
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto* key = static_cast<const QKeyEvent*>(qevent);
        // ShortcutOverride and KeyPress share kind 1, so both match as one press; a release is 2.
        // Bit 31, above Qt's modifier flags, tells auto-repeat apart.
        identity = {qevent->type() == QEvent::KeyRelease ? 2 : 1, key->timestamp(), key->nativeScanCode(),
                    static_cast<std::uint64_t>(key->key()), key->modifiers().toInt() | (key->isAutoRepeat() ? 1u << 31 : 0)};
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<const QMouseEvent*>(qevent);
        identity = {3, mouse->timestamp(), static_cast<std::uint64_t>(qevent->type()),
                    static_cast<std::uint64_t>(mouse->button()),
                    packPoint(mouse->globalPosition().x(), mouse->globalPosition().y())};
        break;
    }
    case QEvent::Wheel: {
        const auto* wheel = static_cast<const QWheelEvent*>(qevent);
        identity = {4, wheel->timestamp(), packPoint(wheel->angleDelta().x(), wheel->angleDelta().y()),
                    packPoint(wheel->pixelDelta().x(), wheel->pixelDelta().y()),
                    static_cast<std::uint64_t>(wheel->phase())};
        break;
    }
    case QEvent::NativeGesture: {
        const auto* gesture = static_cast<const QNativeGestureEvent*>(qevent);
        identity = {5, gesture->timestamp(), static_cast<std::uint64_t>(gesture->gestureType()),
                    std::bit_cast<std::uint64_t>(gesture->value()), 0};
        break;
    }
    default:
        // Other events leave the remembered input alone, so a paint between two deliveries of one
        // press doesn't cause a second dispatch.
        return QObject::eventFilter(watched, qevent);
    }
    if (lastInput_ == identity) {
        // The same input on its way to another receiver: decided already.
        if (lastSwallowed_ && qevent->type() == QEvent::ShortcutOverride) qevent->accept();
        return lastSwallowed_;
    }
    // Stored before delivery, so the same input arriving while a handler runs isn't dispatched
    // again.
    lastInput_ = identity;
    lastSwallowed_ = false;
    // One Qt event may yield two, as a gesture end does; both are delivered, and either one
    // swallows it.
    for (const auto& event : eventsFromQt(*qevent)) {
        if (deliver(event)) lastSwallowed_ = true;
    }
    if (lastSwallowed_ && qevent->type() == QEvent::ShortcutOverride) qevent->accept();
    return lastSwallowed_;
}

KeystrelQt::KeystrelQt() {
    setDefaultScheduler(&scheduler_);
    ShortcutEventDispatcher::setShared(&dispatcher_);
    const auto names = XkbLayout::currentNames();
    layout_ = XkbLayout::make(names.value_or(XkbLayoutNames{}));
    // The environment holds the layout weakly: once it's gone, or if make() returned null,
    // characters are nullopt.
    std::weak_ptr<XkbLayout> layout = layout_;
    setInputEnvironment({.editableTextHasFocus = &editableTextHasFocus,
                         .layoutCharacter = [layout](std::uint16_t code) -> std::optional<std::string> {
                             if (const auto current = layout.lock()) return current->character(code);
                             return std::nullopt;
                         }});
}

KeystrelQt::~KeystrelQt() {
    setInputEnvironment({});
    ShortcutEventDispatcher::setShared(nullptr);
    setDefaultScheduler(nullptr);
}

}  // namespace velthor::keystrel::qt
