/*
 * Compiles a keymap from layout names and reads from it the text a key gives. `make` builds
 * context, keymap and state in that order, each from the one before, and returns null at the first
 * failure. `currentNames` works apart from that: it opens its own X connection, reads the names
 * from a root window property and closes the connection again, and its result can be handed to
 * `make`.
 */
#include "keystrel/qt/xkb_layout.hpp"

// Qt's headers first: Xlib's macros (CursorShape, None, ...) break them.
#include "keystrel/qt/key_mapping.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xkbcommon/xkbcommon.h>

#include <vector>

namespace velthor::keystrel::qt {

struct XkbLayout::Impl {
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;

    // Also runs for a half-built object when `make` returns early, hence the null checks.
    ~Impl() {
        if (state != nullptr) xkb_state_unref(state);
        if (keymap != nullptr) xkb_keymap_unref(keymap);
        if (context != nullptr) xkb_context_unref(context);
    }
};

XkbLayout::XkbLayout(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XkbLayout::~XkbLayout() = default;

std::unique_ptr<XkbLayout> XkbLayout::make(const XkbLayoutNames& names) {
    auto impl = std::make_unique<Impl>();
    impl->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (impl->context == nullptr) return nullptr;
    xkb_context_set_log_level(impl->context, XKB_LOG_LEVEL_CRITICAL);
    // Null leaves the choice to xkbcommon; the pointers stay valid because `names` outlives the
    // call.
    const auto field = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
    const xkb_rule_names rules{field(names.rules), field(names.model), field(names.layout), field(names.variant),
                               field(names.options)};
    impl->keymap = xkb_keymap_new_from_names(impl->context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (impl->keymap == nullptr) return nullptr;
    impl->state = xkb_state_new(impl->keymap);
    if (impl->state == nullptr) return nullptr;
    return std::unique_ptr<XkbLayout>(new XkbLayout(std::move(impl)));
}

std::optional<XkbLayoutNames> XkbLayout::currentNames() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    std::optional<XkbLayoutNames> names;
    // True asks for an existing atom only: without one the result is None and no names are
    // returned.
    const Atom atom = XInternAtom(display, "_XKB_RULES_NAMES", True);
    if (atom != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1024, False, XA_STRING, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr && format == 8) {
            // rules \0 model \0 layout \0 variant \0 options \0
            std::vector<std::string> parts(1);
            // A zero byte closes a part: evdev\0pc105\0us\0\0\0 gives evdev, pc105, us, two empty
            // parts and a sixth after the last zero. The resize drops that one, or pads a short
            // property with empty names.
            for (unsigned long i = 0; i < count; ++i) {
                if (data[i] == 0) {
                    parts.emplace_back();
                } else {
                    parts.back() += static_cast<char>(data[i]);
                }
            }
            parts.resize(5);
            names = XkbLayoutNames{parts[0], parts[1], parts[2], parts[3], parts[4]};
        }
        if (data != nullptr) XFree(data);
    }
    XCloseDisplay(display);
    return names;
}

std::optional<std::string> XkbLayout::character(std::uint16_t macKeyCode) const {
    const auto keycode = scanCodeForMacKeyCode(macKeyCode);
    if (!keycode) return std::nullopt;
    // The first group, no modifiers: a fresh state.
    char buffer[16] = {};
    // Returns the length the whole text needs, without its final zero, even when the buffer is too
    // small. So 16 or more means a cut text and is answered with none; up to 15 bytes come
    // through.
    const int length = xkb_state_key_get_utf8(impl_->state, *keycode, buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace velthor::keystrel::qt
