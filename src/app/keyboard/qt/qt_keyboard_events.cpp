#include "app/keyboard/qt/qt_keyboard_events.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <chrono>
#include <ctime>

#include "keystrel/qt/key_mapping.hpp"
#include "app/surfaces/qt/keyboard_route.hpp"

namespace velthor::app::keyboard::qt {

namespace {

constexpr std::size_t kSyntheticMemory = 64;

QWidget* topLevelOf(QObject* watched) {
    if (auto* widget = qobject_cast<QWidget*>(watched)) return widget->window();
    if (auto* window = qobject_cast<QWindow*>(watched)) {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->windowHandle() == window) return top;
        }
    }
    return nullptr;
}

std::chrono::nanoseconds bootTime() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

QtKeyboardEventSource::QtKeyboardEventSource(keystrel::qt::KeystrelQt& keystrel) : keystrel_(keystrel) {
    QCoreApplication::instance()->installNativeEventFilter(this);
    keepFilterInFront();
}

QtKeyboardEventSource::~QtKeyboardEventSource() {
    for (const auto& [id, token] : monitors_) keystrel_.monitorHost().remove(token);
    if (auto* app = QCoreApplication::instance()) {
        app->removeNativeEventFilter(this);
        app->removeEventFilter(this);
    }
}

void QtKeyboardEventSource::keepFilterInFront() {
    // The filter installed last runs first: ours must see each event before
    // Keystrel's filter hands it to the handlers.
    auto* app = QCoreApplication::instance();
    app->removeEventFilter(this);
    app->installEventFilter(this);
}

bool QtKeyboardEventSource::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* generic = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t type = generic->response_type & 0x7F;
    if ((generic->response_type & 0x80) != 0 && (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)) {
        const auto* key = static_cast<const xcb_key_press_event_t*>(message);
        synthetic_.emplace_back(key->time, key->detail);
        if (synthetic_.size() > kSyntheticMemory) synthetic_.pop_front();
    }
    return false;
}

bool QtKeyboardEventSource::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto* key = static_cast<const QKeyEvent*>(event);
        current_.window = topLevelOf(watched);
        current_.isARepeat = key->isAutoRepeat();
        current_.characters = key->text().toStdString();
        current_.timestamp = static_cast<double>(key->timestamp()) / 1000.0;
        current_.sendEvent = false;
        for (const auto& [time, code] : synthetic_) {
            if (time == key->timestamp() && code == key->nativeScanCode()) current_.sendEvent = true;
        }
        break;
    }
    case QEvent::MouseButtonPress:
        current_ = Context{topLevelOf(watched), false, {}, 0, false};
        break;
    default:
        break;
    }
    return false;
}

KeyboardEvent QtKeyboardEventSource::withContext(const keystrel::Event& event) const {
    KeyboardEvent out;
    out.event = event;
    out.isARepeat = current_.isARepeat;
    out.characters = current_.characters;
    if (const auto character = keystrel::layoutCharacter(event.keyCode)) out.charactersIgnoringModifiers = *character;
    out.timestamp = current_.timestamp;
    out.sendEvent = current_.sendEvent;
    if (current_.window) {
        const auto window = surfaces::qt::keyboardWindowFor(current_.window);
        out.window = window;
        out.windowNumber = window->windowNumber();
    }
    return out;
}

void QtKeyboardEventSource::addKeyHandler(const std::string& id, KeyHandler handler) {
    keystrel_.dispatcher().addHandler(id, [this, handler = std::move(handler)](const keystrel::Event& event) {
        return handler(withContext(event));
    });
    keepFilterInFront();
}

void QtKeyboardEventSource::removeKeyHandler(const std::string& id) { keystrel_.dispatcher().removeHandler(id); }

void QtKeyboardEventSource::addMonitor(const std::string& id, MonitorHandler handler) {
    removeMonitor(id);
    const auto mask = keystrel::eventMask({keystrel::EventType::leftMouseDown, keystrel::EventType::rightMouseDown,
                                           keystrel::EventType::keyDown, keystrel::EventType::keyUp,
                                           keystrel::EventType::flagsChanged, keystrel::EventType::otherMouseDown});
    monitors_[id] = keystrel_.monitorHost().install(mask, [this, handler = std::move(handler)](const keystrel::Event& e) {
        handler(withContext(e));
        return false;
    });
    keepFilterInFront();
}

void QtKeyboardEventSource::removeMonitor(const std::string& id) {
    if (const auto found = monitors_.find(id); found != monitors_.end()) {
        keystrel_.monitorHost().remove(found->second);
        monitors_.erase(found);
    }
}

// ---- the assembly ----

QtKeyboardApproval::QtKeyboardApproval(keystrel::qt::KeystrelQt& keystrel, QtKeyboardInputs inputs)
    : events_(std::make_unique<QtKeyboardEventSource>(keystrel)), context_(std::make_unique<QObject>()) {
    MacApprovalKeyboardEnvironment env;
    env.globalHUDShortcuts = keyboard::x11::liveHUDShortcuts(hotkeys_);
    if (hotkeys_) {
        notifier_ = new QSocketNotifier(hotkeys_->fd(), QSocketNotifier::Read, context_.get());
        QObject::connect(notifier_, &QSocketNotifier::activated, context_.get(), [this] { hotkeys_->dispatchPending(); });
    }
    env.state = std::move(inputs.state);
    env.send = std::move(inputs.send);
    env.openPreferences = std::move(inputs.openPreferences);
    QObject* context = context_.get();
    env.post = [context](std::function<void()> call) { QTimer::singleShot(0, context, std::move(call)); };
    env.events = events_.get();
    env.keyWindowLookup = [] { return surfaces::qt::keyboardWindowFor(QApplication::activeWindow()); };
    env.applicationIsHidden = [] { return false; };
    env.applicationIsActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    env.hasModalWindow = [] { return QApplication::activeModalWidget() != nullptr; };
    env.nowSeconds = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    env.monotonicNow = bootTime;
    keyboard::x11::X11HUDHotkeys* hotkeys = hotkeys_.get();
    env.keysDown = [hotkeys] {
        std::set<std::uint16_t> down;
        if (!hotkeys) return down;
        for (const auto code : hotkeys->keycodesDown()) {
            if (const auto mac = keystrel::qt::macKeyCodeForScanCode(code)) down.insert(*mac);
        }
        return down;
    };
    env.isKeyDown = [hotkeys](std::uint16_t mac) {
        const auto code = keystrel::qt::scanCodeForMacKeyCode(mac);
        if (!hotkeys || !code) return false;
        for (const auto down : hotkeys->keycodesDown()) {
            if (down == *code) return true;
        }
        return false;
    };
    session_ = std::make_unique<MacApprovalKeyboardSession>(std::move(env));
    // A window becoming or resigning active, or the application changing state.
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, context,
                     [this](QWindow*) { session_->windowsChanged(); });
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, context,
                     [this](Qt::ApplicationState) { session_->windowsChanged(); });
}

QtKeyboardApproval::~QtKeyboardApproval() {
    session_->stop();
    session_.reset();  // releases the hotkeys before their connection closes
    context_.reset();
}

}  // namespace velthor::app::keyboard::qt
