#pragma once
// A lone Shift tap: a Shift key (key code 56 left, 60 right) going down with
// only Shift held, then the same key coming up with nothing held, within 0.5 s
// inclusive, with an equal context at both ends. Any other event in between,
// another modifier, a second Shift or a later release ends the attempt.

#include <cstdint>
#include <optional>

#include "app/keyboard/keyboard_window.hpp"

namespace velthor::app::keyboard {

template <class Context>
struct MacStandaloneShiftTap {
    struct Press {
        std::uint16_t keyCode = 0;
        double timestamp = 0;
        Context context;
    };
    std::optional<Press> press;

    // The context of a completed tap, else none.
    std::optional<Context> handle(const KeyboardEvent& event, const std::optional<Context>& context) {
        const auto& e = event.event;
        if (!context || e.type != keystrel::EventType::flagsChanged || (e.keyCode != 56 && e.keyCode != 60)) {
            press.reset();
            return std::nullopt;
        }
        const auto flags = e.modifierFlags & 0x9E0000;
        if (press) {
            const Press recorded = std::move(*press);
            press.reset();
            if (flags == 0 && e.keyCode == recorded.keyCode && *context == recorded.context &&
                event.timestamp >= recorded.timestamp && event.timestamp - recorded.timestamp <= 0.5) {
                return context;
            }
            return std::nullopt;
        }
        if (flags == 0x20000) press = Press{e.keyCode, event.timestamp, *context};
        return std::nullopt;
    }
};

}  // namespace velthor::app::keyboard
