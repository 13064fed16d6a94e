#pragma once
// Characters of the keyboard layout through xkbcommon: the text a key prints
// without modifiers in the first group of a layout. The current layout comes
// from the X server's _XKB_RULES_NAMES (what setxkbmap set); without an X
// display, xkbcommon's defaults (XKB_DEFAULT_* or "us") apply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velthor::keystrel::qt {

struct XkbLayoutNames {
    std::string rules;
    std::string model;
    std::string layout;
    std::string variant;
    std::string options;
};

class XkbLayout {
public:
    // Fails (returns none) when xkbcommon cannot compile the keymap.
    static std::unique_ptr<XkbLayout> make(const XkbLayoutNames& names);
    // The names the X server of $DISPLAY uses, when there is one.
    static std::optional<XkbLayoutNames> currentNames();

    ~XkbLayout();
    XkbLayout(const XkbLayout&) = delete;
    XkbLayout& operator=(const XkbLayout&) = delete;

    // UTF-8 text of the key with this macOS key code, or none.
    std::optional<std::string> character(std::uint16_t macKeyCode) const;

private:
    struct Impl;
    explicit XkbLayout(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velthor::keystrel::qt
