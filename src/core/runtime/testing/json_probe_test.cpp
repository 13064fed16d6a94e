// The JSON probe of json_probe.hpp; built into the test executable only, the
// one unit of it that compiles the JSON library.
#include "core/runtime/testing/json_probe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

namespace velthor::core::runtime::testing {

namespace {

std::optional<nlohmann::json> valueAt(std::string_view json, std::string_view pointer) {
    // With exceptions switched off, bad text yields a discarded value, which is reported below
    // instead of thrown.
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << json;
        return std::nullopt;
    }
    const nlohmann::json::json_pointer at{std::string(pointer)};
    // Tested first because at() throws for a path that is not there. A malformed pointer, such as
    // one without its leading slash, still throws from the constructor above.
    if (!parsed.contains(at)) {
        return std::nullopt;
    }
    return parsed.at(at);
}

}  // namespace

std::string jsonAt(std::string_view json, std::string_view pointer) {
    const auto value = valueAt(json, pointer);
    // A JSON string "<missing>" is dumped with its quotes, so it stays distinct from the bare
    // marker.
    return value ? value->dump() : "<missing>";
}

std::string jsonKind(std::string_view json, std::string_view pointer) {
    const auto value = valueAt(json, pointer);
    if (!value) {
        return "<missing>";
    }
    return value->is_number() ? "number" : value->type_name();
}

std::size_t jsonSize(std::string_view json, std::string_view pointer) {
    const auto value = valueAt(json, pointer);
    // The kind is tested because size() gives 1 for a string, number or boolean.
    return value && (value->is_array() || value->is_object()) ? value->size() : 0;
}

}  // namespace velthor::core::runtime::testing
