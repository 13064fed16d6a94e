/*
 * Keeps an ordered list of server ids with their requests and mirrors it to one JSON file. Loading
 * checks every field it needs before an entry joins the list, and a mutator changes the list first
 * and then rewrites the whole file through save(), so a failed write throws but leaves the change
 * in memory. No id and no identifier appears twice, and the list never exceeds kMaxDelivered:
 * load() refuses a file that breaks this, add() makes room. Ids belong to the recorded server, so
 * a new server must be adopted before its first id is added.
 */
#include "app/dbus/delivered_registry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/atomic_file.hpp"

// File format (JSON):
// {"server": "<unique bus name>",
//  "delivered": [{"id": <uint32>, "identifier": "...", "title": "...", "subtitle": "...", "body": "...",
//                 "category": "...", "thread": "...", "sound": <bool>, "userInfo": {"<key>": <scalar>}}]}
// User-info values are JSON scalars: text, boolean, integer or (finite) number.

namespace velthor::app::dbus {
namespace {

using nlohmann::json;
using notification_support::NotificationContent;
using notification_support::NotificationSound;
using realm_presentation::UserInfo;

// Never returns, which is what lets the readers below dereference an iterator right after checking
// it.
[[noreturn]] void malformedRegistry(const std::string& what) {
    throw DeliveredRegistryError(DeliveredRegistryErrorCode::malformed, "The notification registry is malformed: " + what);
}

// Starts from an explicit object, so empty user info is written as {} and not as null, which
// userInfoFrom() would refuse.
json userInfoJson(const UserInfo& info) {
    json object = json::object();
    for (const auto& entry : info) {
        const std::string& key = entry.first;
        const auto& value = entry.second;
        std::visit(
            [&](const auto& held) {
                using T = std::decay_t<decltype(held)>;
                // JSON has no non-finite numbers; such a value cannot come from
                // a push (itself JSON), so it is left out rather than written as null.
                if constexpr (std::is_same_v<T, double>) {
                    // This return leaves only the visitor: the one key is skipped and the loop
                    // goes on with the next.
                    if (!std::isfinite(held)) return;
                }
                object[key] = held;
            },
            value);
    }
    return object;
}

UserInfo userInfoFrom(const json& object) {
    if (!object.is_object()) malformedRegistry("userInfo is not an object");
    UserInfo info;
    for (const auto& [key, value] : object.items()) {
        // The parser stores a non-negative integer as unsigned, and is_number_integer() is true
        // for both kinds, so integers need two branches: -5 takes the signed one, 1700000000 the
        // unsigned one and is converted to int64. 9223372036854775808 (2^63) does not fit, matches
        // no later branch and is refused, as are null, lists and objects.
        if (value.is_string())
            info.emplace(key, value.get<std::string>());
        else if (value.is_boolean())
            info.emplace(key, value.get<bool>());
        else if (value.is_number_integer() && !value.is_number_unsigned())
            info.emplace(key, value.get<std::int64_t>());
        else if (value.is_number_unsigned() &&
                 value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            info.emplace(key, static_cast<std::int64_t>(value.get<std::uint64_t>()));
        else if (value.is_number_float())
            info.emplace(key, value.get<double>());
        else
            malformedRegistry("a userInfo value is not a scalar");
    }
    return info;
}

// An absent field and one of another type are refused alike; an empty text is valid.
std::string textField(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) malformedRegistry(std::string(name) + " is not a text");
    return found->get<std::string>();
}

DeliveredNotification entryFrom(const json& object) {
    if (!object.is_object()) malformedRegistry("an entry is not an object");
    const auto id = object.find("id");
    // A negative number is not stored as unsigned and fails here. The upper bound is checked on 64
    // bits, before the narrowing cast below: 4294967296 would otherwise become 0.
    if (id == object.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0 ||
        id->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        malformedRegistry("an entry's id is not a notification id");
    const auto sound = object.find("sound");
    if (sound == object.end() || !sound->is_boolean()) malformedRegistry("sound is not a boolean");
    const auto userInfo = object.find("userInfo");
    if (userInfo == object.end()) malformedRegistry("an entry has no userInfo");
    NotificationContent content{.title = textField(object, "title"),
                                .subtitle = textField(object, "subtitle"),
                                .body = textField(object, "body"),
                                .categoryIdentifier = textField(object, "category"),
                                .threadIdentifier = textField(object, "thread"),
                                .userInfo = userInfoFrom(*userInfo),
                                .sound = std::nullopt};
    // The file records only whether there is a sound, so true comes back as the default sound.
    if (sound->get<bool>()) content.sound = NotificationSound::defaultSound;
    return {.serverID = static_cast<std::uint32_t>(id->get<std::uint64_t>()),
            .request = {.identifier = textField(object, "identifier"), .content = std::move(content)}};
}

// The keys must match those entryFrom() looks up: it requires every one of them, so a key renamed
// on one side alone makes saved files malformed.
json entryJson(const DeliveredNotification& entry) {
    const auto& content = entry.request.content;
    return {{"id", entry.serverID},
            {"identifier", entry.request.identifier},
            {"title", content.title},
            {"subtitle", content.subtitle},
            {"body", content.body},
            {"category", content.categoryIdentifier},
            {"thread", content.threadIdentifier},
            {"sound", content.sound.has_value()},
            {"userInfo", userInfoJson(content.userInfo)}};
}

}  // namespace

// Builds the registry in a local object, so a failure at any entry throws and the caller never
// receives a half-read list. Nothing is written here.
DeliveredRegistry DeliveredRegistry::load(std::filesystem::path file) {
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        // Must come before `file` is moved into the registry below.
        bytes = platform::readFile(file, kMaxRegistryBytes);
    } catch (const platform::FileError& error) {
        if (error.code() == platform::FileErrorCode::tooLarge)
            throw DeliveredRegistryError(DeliveredRegistryErrorCode::tooLarge, "The notification registry is too large.");
        throw DeliveredRegistryError(DeliveredRegistryErrorCode::io, "Could not read the notification registry.",
                                     error.systemError());
    }
    DeliveredRegistry registry(std::move(file));
    // No bytes means there was no file: the registry stays empty, with an empty server name.
    if (!bytes) return registry;
    // The last argument turns parser exceptions off; broken text yields a discarded value, which
    // the next line reports as malformed.
    const json document = json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) malformedRegistry("not a JSON object");
    registry.server_ = textField(document, "server");
    const auto delivered = document.find("delivered");
    if (delivered == document.end() || !delivered->is_array()) malformedRegistry("delivered is not a list");
    // Exactly kMaxDelivered entries are accepted, since add() can leave that many.
    if (delivered->size() > kMaxDelivered) malformedRegistry("too many entries");
    for (const auto& item : *delivered) {
        auto entry = entryFrom(item);
        // Compares with the entries read so far. Unique ids and identifiers are what let the
        // lookups stop at the first match.
        if (registry.findServerID(entry.serverID) || registry.serverIDOf(entry.request.identifier))
            malformedRegistry("an id or identifier appears twice");
        registry.entries_.push_back(std::move(entry));
    }
    return registry;
}

// The same name returns early and costs no write. Otherwise the new name and the emptied list go
// out in a single save, so the file never pairs the new server with the old ids.
void DeliveredRegistry::adoptServer(std::string uniqueName) {
    if (uniqueName == server_) return;
    server_ = std::move(uniqueName);
    entries_.clear();
    save();
}

void DeliveredRegistry::add(std::uint32_t serverID, NotificationRequest request) {
    // May drop two entries, one sharing the id and another sharing the identifier. It has to run
    // before the size check: replacing one of 64 entries leaves 63, so the oldest is not evicted
    // needlessly. It also reads `request`, which is moved from below.
    std::erase_if(entries_, [&](const DeliveredNotification& entry) {
        return entry.serverID == serverID || entry.request.identifier == request.identifier;
    });
    // New entries go to the back, so the front is the oldest.
    if (entries_.size() >= kMaxDelivered) entries_.erase(entries_.begin());
    entries_.push_back({.serverID = serverID, .request = std::move(request)});
    save();
}

// An unknown identifier answers nullopt and writes nothing.
std::optional<std::uint32_t> DeliveredRegistry::removeIdentifier(std::string_view identifier) {
    const auto id = serverIDOf(identifier);
    if (id) removeServerID(*id);
    return id;
}

bool DeliveredRegistry::removeServerID(std::uint32_t serverID) {
    // The file is rewritten only when an entry was dropped, so closings of other programs'
    // notifications cost no write.
    if (std::erase_if(entries_, [&](const DeliveredNotification& entry) { return entry.serverID == serverID; }) == 0)
        return false;
    save();
    return true;
}

// The pointer leads into entries_ and is valid only until the next change to the registry; copy
// the request before calling a mutator.
const NotificationRequest* DeliveredRegistry::findServerID(std::uint32_t serverID) const noexcept {
    for (const auto& entry : entries_)
        if (entry.serverID == serverID) return &entry.request;
    return nullptr;
}

std::optional<std::uint32_t> DeliveredRegistry::serverIDOf(std::string_view identifier) const noexcept {
    for (const auto& entry : entries_)
        if (entry.request.identifier == identifier) return entry.serverID;
    return std::nullopt;
}

// Answers copies, which stay valid when the registry changes later.
std::vector<NotificationRequest> DeliveredRegistry::delivered() const {
    std::vector<NotificationRequest> requests;
    requests.reserve(entries_.size());
    for (const auto& entry : entries_) requests.push_back(entry.request);
    return requests;
}

void DeliveredRegistry::save() const {
    // An explicit array, so an empty registry is saved as [] and not as null, which load() would
    // refuse.
    json delivered = json::array();
    for (const auto& entry : entries_) delivered.push_back(entryJson(entry));
    const json document = {{"server", server_}, {"delivered", std::move(delivered)}};
    try {
        // Texts come from JSON pushes and are valid UTF-8; replacing keeps a bad
        // byte from turning a save into an untyped failure.
        platform::writeFileAtomically(file_, document.dump(-1, ' ', false, json::error_handler_t::replace),
                                      {.mode = 0600, .beforeRename = {}});
    } catch (const platform::FileError& error) {
        throw DeliveredRegistryError(DeliveredRegistryErrorCode::io, "Could not write the notification registry.",
                                     error.systemError());
    }
}

}  // namespace velthor::app::dbus
