/*
 * Converts shortcut values to JSON and back. Reading goes through a Reader, which pairs a
 * reference to one JSON value with the path of keys that led there; the read functions descend by
 * making further Readers, so a failure inside a nested step is thrown with its full path. Writing
 * fills ordered objects, and the order of the assignments is the order of the keys in the output.
 * readKind and writeKind handle the flattened kind for both steps and continuous shortcuts, so a
 * change to one needs its match in the other.
 */
#include "keystrel/shortcut_json.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <utility>

namespace velthor::keystrel {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Code = ShortcutDecodingError::Code;

// Dots go between keys but not before an index, so discrete, steps, [1], type becomes
// discrete.steps[1].type. Each key must be non-empty, because front() is called on it.
std::string joinPath(const std::vector<std::string>& path) {
    std::string text;
    for (const auto& key : path) {
        if (!text.empty() && key.front() != '[') {
            text += '.';
        }
        text += key;
    }
    return text;
}

// A reading position: the object at hand and the keys that led to it.
struct Reader {
    // Refers into the caller's document, as do the Readers made by child(), so that document must
    // outlive them.
    const Json& json;
    std::vector<std::string> path;

    // An empty key blames the object itself, so the path then ends at this Reader. Being noreturn,
    // it lets functions that return a value end in a call to it.
    [[noreturn]] void fail(Code code, const std::string& key, std::string description) const {
        auto full = path;
        if (!key.empty()) {
            full.push_back(key);
        }
        throw ShortcutDecodingError(code, std::move(full), std::move(description));
    }

    const Json& require(const std::string& key) const {
        if (!json.is_object()) {
            fail(Code::typeMismatch, "", "Expected an object");
        }
        const auto found = json.find(key);
        if (found == json.end()) {
            fail(Code::keyNotFound, key, "No value associated with key \"" + key + "\"");
        }
        return *found;
    }

    Reader child(const std::string& key) const {
        auto next = path;
        next.push_back(key);
        return Reader{require(key), std::move(next)};
    }

    std::string string(const std::string& key) const {
        const auto& value = require(key);
        if (!value.is_string()) {
            fail(Code::typeMismatch, key, "Expected a string");
        }
        return value.get<std::string>();
    }

    // An integer within [low, high]; integral JSON numbers only.
    template <typename T>
    T integer(const std::string& key) const {
        const auto& value = require(key);
        // Unsigned comes first because is_number_integer() also holds for unsigned values, and
        // reading one above the int64_t maximum as signed would change it. For uint16_t, 65535
        // passes and 65536 fails.
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return static_cast<T>(v);
            }
            fail(Code::typeMismatch, key, "Number " + value.dump() + " does not fit");
        }
        // Parsed text gets here with negative numbers; JSON built in C++ from a signed int can
        // also bring non-negative ones. For uint16_t, -1 fails the v >= 0 test before a cast to
        // unsigned could turn it into a huge number.
        if (value.is_number_integer()) {
            const auto v = value.get<std::int64_t>();
            if (std::numeric_limits<T>::is_signed || v >= 0) {
                if constexpr (std::numeric_limits<T>::is_signed) {
                    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                        v <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                        return static_cast<T>(v);
                    }
                } else if (static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                    return static_cast<T>(v);
                }
            }
            fail(Code::typeMismatch, key, "Number " + value.dump() + " does not fit");
        }
        // Floating-point numbers end here even when whole, so 1.0 is refused just like 1.5.
        fail(Code::typeMismatch, key, "Expected an integer");
    }
};

DiscreteKind readKind(const Reader& reader) {
    const auto type = reader.string("type");
    if (type == "key") {
        return DiscreteKind::key(reader.integer<std::uint16_t>("keyCode"));
    }
    if (type == "mouseButton") {
        return DiscreteKind::mouseButton(reader.integer<std::int64_t>("buttonNumber"));
    }
    if (type == "scroll") {
        const auto text = reader.string("direction");
        const auto direction = scrollDirectionFromText(text);
        if (!direction) {
            reader.fail(Code::dataCorrupted, "direction", "Unknown scroll direction: " + text);
        }
        return DiscreteKind::scroll(*direction);
    }
    static constexpr std::array<DiscreteKind::Case, 5> kGestures = {
        DiscreteKind::Case::pinchIn, DiscreteKind::Case::pinchOut, DiscreteKind::Case::rotateClockwise,
        DiscreteKind::Case::rotateCounterClockwise, DiscreteKind::Case::smartMagnify};
    // Matches against caseName(), which writeKind also uses, so gesture names have no second
    // spelling to keep in step.
    for (const auto c : kGestures) {
        const auto kind = DiscreteKind::gesture(c);
        if (kind.caseName() == type) {
            return kind;
        }
    }
    reader.fail(Code::dataCorrupted, "type", "Unknown shortcut kind: " + type);
}

void writeKind(OrderedJson& object, const DiscreteKind& kind) {
    object["type"] = std::string(kind.caseName());
    switch (kind.kind()) {
    case DiscreteKind::Case::key: object["keyCode"] = kind.keyCode(); break;
    case DiscreteKind::Case::mouseButton: object["buttonNumber"] = kind.buttonNumber(); break;
    case DiscreteKind::Case::scroll: object["direction"] = std::string(scrollDirectionText(kind.direction())); break;
    default: break;
    }
}

Step readStep(const Reader& reader) {
    // Kind and modifiers are read in separate statements, which fixes the error reported when both
    // are bad: a key step lacking keyCode and modifiers reports keyCode.
    const auto kind = readKind(reader);
    return Step(kind, reader.integer<std::uint64_t>("modifiers"));
}

DiscreteShortcut readDiscrete(const Reader& reader) {
    const auto steps = reader.child("steps");
    if (!steps.json.is_array()) {
        reader.fail(Code::typeMismatch, "steps", "Expected an array");
    }
    if (steps.json.empty()) {
        reader.fail(Code::dataCorrupted, "steps", "DiscreteShortcut requires at least 1 step");
    }
    std::vector<Step> result;
    result.reserve(steps.json.size());
    for (std::size_t i = 0; i < steps.json.size(); ++i) {
        // Each step gets its own copy of the path with a zero-based index, so errors in the second
        // step run through steps[1].
        auto path = steps.path;
        std::string index = "[";
        index += std::to_string(i);
        index += ']';
        path.push_back(std::move(index));
        result.push_back(readStep(Reader{steps.json[i], std::move(path)}));
    }
    return DiscreteShortcut(std::move(result));
}

ContinuousShortcut readContinuous(const Reader& reader) {
    // The whole kind is read before it is tested for being continuous, so a key without keyCode
    // fails with keyNotFound rather than as a non-continuous kind.
    const auto discrete = readKind(reader);
    const auto kind = ContinuousKind::fromDiscreteKind(discrete);
    if (!kind) {
        reader.fail(Code::dataCorrupted, "type",
                    "ContinuousShortcut requires a continuous kind, got " + std::string(discrete.caseName()));
    }
    const auto modifiers = reader.integer<std::uint64_t>("modifiers");
    double sensitivity = 0.0;
    // find() can be used directly because readKind() has already thrown if this is not an object.
    // A missing or null sensitivity stays 0.0; a number out of range is passed on for the
    // constructor to clamp, so 1.7 becomes 1.0.
    const auto found = reader.json.find("sensitivity");
    if (found != reader.json.end() && !found->is_null()) {
        if (!found->is_number()) {
            reader.fail(Code::typeMismatch, "sensitivity", "Expected a number");
        }
        sensitivity = found->get<double>();
    }
    return ContinuousShortcut(*kind, modifiers, sensitivity);
}

}  // namespace

// The base class is initialised before the members, so the message is built before path and
// description are moved from.
ShortcutDecodingError::ShortcutDecodingError(Code code, std::vector<std::string> path, std::string description)
    : std::runtime_error(joinPath(path) + ": " + description),
      code_(code),
      path_(std::move(path)),
      description_(std::move(description)) {}

OrderedJson toJson(const Step& step) {
    OrderedJson object = OrderedJson::object();
    object["modifiers"] = step.modifiers;
    writeKind(object, step.kind);
    return object;
}

OrderedJson toJson(const DiscreteShortcut& shortcut) {
    OrderedJson steps = OrderedJson::array();
    for (const auto& step : shortcut.steps()) {
        steps.push_back(toJson(step));
    }
    OrderedJson object = OrderedJson::object();
    object["steps"] = std::move(steps);
    return object;
}

OrderedJson toJson(const ContinuousShortcut& shortcut) {
    OrderedJson object = OrderedJson::object();
    object["modifiers"] = shortcut.modifiers();
    object["sensitivity"] = shortcut.sensitivity();
    writeKind(object, shortcut.kind().discreteKind());
    return object;
}

OrderedJson toJson(const Shortcut& shortcut) {
    OrderedJson object = OrderedJson::object();
    if (const auto* discrete = shortcut.discrete()) {
        object["kind"] = "discrete";
        object["discrete"] = toJson(*discrete);
    } else {
        object["kind"] = "continuous";
        // A shortcut without a discrete value holds a continuous one, so the pointer is
        // dereferenced unchecked.
        object["continuous"] = toJson(*shortcut.continuous());
    }
    return object;
}

Step stepFromJson(const Json& json) { return readStep(Reader{json, {}}); }

DiscreteShortcut discreteShortcutFromJson(const Json& json) { return readDiscrete(Reader{json, {}}); }

ContinuousShortcut continuousShortcutFromJson(const Json& json) { return readContinuous(Reader{json, {}}); }

// Only the payload named by kind is looked up: a discrete kind with just a continuous payload
// fails on the key discrete.
Shortcut shortcutFromJson(const Json& json) {
    const Reader reader{json, {}};
    const auto kind = reader.string("kind");
    if (kind == "continuous") {
        return readContinuous(reader.child("continuous"));
    }
    if (kind == "discrete") {
        return readDiscrete(reader.child("discrete"));
    }
    reader.fail(Code::dataCorrupted, "kind", "Unknown Shortcut kind: " + kind);
}

}  // namespace velthor::keystrel
