#pragma once
// The keyed JSON form of shortcut values. A step's or continuous shortcut's
// kind is flattened into its own object ("type" plus "keyCode", "buttonNumber"
// or "direction"); modifiers are masked and sensitivities clamped on reading;
// keys a type does not use are ignored. A failing read returns no value and
// throws ShortcutDecodingError with the path of keys to the failing value.

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "keystrel/shortcut.hpp"

namespace velthor::keystrel {

class ShortcutDecodingError : public std::runtime_error {
public:
    enum class Code { keyNotFound, typeMismatch, dataCorrupted };

    ShortcutDecodingError(Code code, std::vector<std::string> path, std::string description);

    Code code() const noexcept { return code_; }
    // Keys (and "[index]" for array elements) from the root to the failing value.
    const std::vector<std::string>& path() const noexcept { return path_; }
    const std::string& description() const noexcept { return description_; }

private:
    Code code_;
    std::vector<std::string> path_;
    std::string description_;
};

// Written with their keys in a fixed order: a step "modifiers", then "type" and
// its payload key; a continuous shortcut "modifiers", "sensitivity", "type" and
// for a scroll "direction"; a Shortcut "kind", then its payload. Reading takes
// the keys in any order.
nlohmann::ordered_json toJson(const Step& step);
nlohmann::ordered_json toJson(const DiscreteShortcut& shortcut);
nlohmann::ordered_json toJson(const ContinuousShortcut& shortcut);
nlohmann::ordered_json toJson(const Shortcut& shortcut);

Step stepFromJson(const nlohmann::json& json);
DiscreteShortcut discreteShortcutFromJson(const nlohmann::json& json);
ContinuousShortcut continuousShortcutFromJson(const nlohmann::json& json);
Shortcut shortcutFromJson(const nlohmann::json& json);

}  // namespace velthor::keystrel
