/*
 * Turns a push's JSON into a NotificationContent and carries that content from bellhop to the app
 * as JSON text. Both processes read the push with contentOfPush; bellhop answers with contentJSON,
 * and the app reads the answer with contentFromJSON. Both readers start in parseObject, which
 * settles size, syntax and top-level shape before a field is looked at. After that they differ:
 * unusable push fields are skipped, while a wrong type in a known answer field throws, which makes
 * the runner fall back to the push as received.
 */
#include "bellhop/push_content.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/push_inbox.hpp"

namespace velthor::bellhop {

namespace {

using Json = nlohmann::json;

// Fixed texts, because bellhop prints what() to standard error, where nothing from the push may
// appear.
const char* describePayloadError(BellhopPayloadErrorCode code) {
    switch (code) {
        case BellhopPayloadErrorCode::tooLarge:
            return "bellhop payload: too large";
        case BellhopPayloadErrorCode::notJSON:
            return "bellhop payload: not JSON in UTF-8";
        case BellhopPayloadErrorCode::notObject:
            return "bellhop payload: not a JSON object";
        case BellhopPayloadErrorCode::invalidField:
            return "bellhop payload: a content field has the wrong type";
    }
    return "bellhop payload";
}

// The size is checked before parsing, so oversized text costs no parse; a text of exactly the
// maximum passes. The limit also holds for bellhop's answer, including its final newline.
Json parseObject(std::string_view text) {
    if (text.size() > platform::maximumPushPayloadBytes) {
        throw BellhopPayloadError(BellhopPayloadErrorCode::tooLarge);
    }
    // With exceptions off, a syntax error or invalid UTF-8 gives a discarded value instead of a
    // library exception, so callers have one error type to catch.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        throw BellhopPayloadError(BellhopPayloadErrorCode::notJSON);
    }
    if (!value.is_object()) {
        throw BellhopPayloadError(BellhopPayloadErrorCode::notObject);
    }
    return value;
}

// A plain JSON value as a user-info value; none for objects, arrays, null and
// unsigned integers beyond 64-bit signed range.
std::optional<notification_support::UserInfoValue> userInfoValueOf(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    // Must come before is_number_integer, which is also true for unsigned values.
    // 9223372036854775807 stays an integer; 9223372036854775808 becomes a double, as a cast to
    // int64_t would turn it negative, and larger values may be rounded.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<double>(number);
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        return value.get<double>();
    }
    return std::nullopt;
}

// Leaves `out` as it was when the key is missing or not a string.
void readText(const Json& object, const char* key, std::string& out) {
    const auto found = object.find(key);
    if (found != object.end() && found->is_string()) {
        out = found->get<std::string>();
    }
}

}  // namespace

BellhopPayloadError::BellhopPayloadError(BellhopPayloadErrorCode code)
    : PlatformError(code, describePayloadError(code)) {}

NotificationContent contentOfPush(std::string_view payloadJSON) {
    const Json payload = parseObject(payloadJSON);
    NotificationContent content;
    for (const auto& [key, value] : payload.items()) {
        if (key == "aps") {
            continue;
        }
        // Objects, arrays and null are dropped here without failing the push.
        if (auto plain = userInfoValueOf(value)) {
            content.userInfo.emplace(key, std::move(*plain));
        }
    }
    const auto aps = payload.find("aps");
    if (aps == payload.end() || !aps->is_object()) {
        return content;
    }
    if (const auto alert = aps->find("alert"); alert != aps->end()) {
        // The alert has two forms: "alert":"hi" sets just the body, while an object can set title,
        // subtitle and body.
        if (alert->is_string()) {
            content.body = alert->get<std::string>();
        } else if (alert->is_object()) {
            readText(*alert, "title", content.title);
            readText(*alert, "subtitle", content.subtitle);
            readText(*alert, "body", content.body);
        }
    }
    readText(*aps, "category", content.categoryIdentifier);
    readText(*aps, "thread-id", content.threadIdentifier);
    // Presence alone counts: whatever value "sound" has, the default sound is chosen.
    if (aps->contains("sound")) {
        content.sound = notification_support::NotificationSound::defaultSound;
    }
    return content;
}

// The result is a single line, since line breaks inside texts are escaped; the caller adds the
// closing newline.
std::string contentJSON(const NotificationContent& content) {
    Json userInfo = Json::object();
    for (const auto& entry : content.userInfo) {
        const std::string& key = entry.first;
        // Each alternative is stored as its own JSON type, so true comes back as a boolean and not
        // as text.
        std::visit([&userInfo, &key](const auto& plain) { userInfo[key] = plain; }, entry.second);
    }
    Json out = {
        {"title", content.title},
        {"subtitle", content.subtitle},
        {"body", content.body},
        {"categoryIdentifier", content.categoryIdentifier},
        {"threadIdentifier", content.threadIdentifier},
        {"userInfo", std::move(userInfo)},
    };
    if (content.sound) {
        out["sound"] = "default";
    }
    // Texts that are not UTF-8 (none come from a parsed push) are repaired, not thrown.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Missing keys keep their defaults and unknown ones are ignored: {"title":"rendered"} gives a
// content with just that title.
NotificationContent contentFromJSON(std::string_view json) {
    const Json object = parseObject(json);
    NotificationContent content;
    const auto text = [&object](const char* key, std::string& out) {
        const auto found = object.find(key);
        if (found == object.end()) {
            return;
        }
        if (!found->is_string()) {
            throw BellhopPayloadError(BellhopPayloadErrorCode::invalidField);
        }
        out = found->get<std::string>();
    };
    text("title", content.title);
    text("subtitle", content.subtitle);
    text("body", content.body);
    text("categoryIdentifier", content.categoryIdentifier);
    text("threadIdentifier", content.threadIdentifier);
    if (const auto sound = object.find("sound"); sound != object.end()) {
        // contentJSON leaves the key out for a silent content, so even null is refused here.
        if (*sound != "default") {
            throw BellhopPayloadError(BellhopPayloadErrorCode::invalidField);
        }
        content.sound = notification_support::NotificationSound::defaultSound;
    }
    if (const auto userInfo = object.find("userInfo"); userInfo != object.end()) {
        if (!userInfo->is_object()) {
            throw BellhopPayloadError(BellhopPayloadErrorCode::invalidField);
        }
        for (const auto& [key, value] : userInfo->items()) {
            auto plain = userInfoValueOf(value);
            // Stricter than contentOfPush: contentJSON writes plain values, so a nested one means
            // the answer did not come from it.
            if (!plain) {
                throw BellhopPayloadError(BellhopPayloadErrorCode::invalidField);
            }
            content.userInfo.emplace(key, std::move(*plain));
        }
    }
    return content;
}

}  // namespace velthor::bellhop
