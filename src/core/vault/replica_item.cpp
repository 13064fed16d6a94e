/*
 * Turns a decrypted item into its stored JSON and back, writes the JSON that an approved read
 * receives, and takes single fields and SSH keys out of the details. Both writers start from the
 * same shared members and add the ones whose presence or spelling differs. Reading is strict: a
 * helper throws wrongShape at the first member that does not fit, so no half-filled item is
 * returned. Details and overview are wiped when an item is destroyed or assigned over.
 */
#include "core/vault/replica_item.hpp"

#include <utility>

#include "core/vault/errors.hpp"

namespace velthor::core::vault {

namespace {

[[noreturn]] void wrongShape() {
    throw NativeJSONError(NativeJSONErrorCode::wrongShape);
}

// The value must already be known to be an object, because the member map is used without a null
// check; readStoredReplicaItem makes sure of that first. A member that is present but null counts
// as found, and its type is left to the caller.
const NativeValue& required(const NativeValue& object, std::string_view key) {
    const auto* members = object.asObject();
    const auto found = members->find(key);
    if (found == members->end()) {
        wrongShape();
    }
    return found->second;
}

const std::string& requiredText(const NativeValue& object, std::string_view key) {
    const auto* text = required(object, key).asString();
    if (text == nullptr) {
        wrongShape();
    }
    return *text;
}

std::optional<std::string> optionalText(const NativeValue& object, std::string_view key) {
    const NativeValue& value = member(object, key);
    if (value.isNull()) {
        return std::nullopt;
    }
    const auto* text = value.asString();
    if (text == nullptr) {
        wrongShape();
    }
    return *text;
}

// The members the stored form and the item JSON share.
NativeValue::Object sharedMembers(const ReplicaItem& item) {
    // The details and overview are placed, not listed: a braced list would
    // leave copies of them behind in its own temporaries, unwiped.
    NativeValue::Object object{
        {"id", item.id},
        {"favorite", item.favorite},
        {"state", item.state},
        {"version", item.version},
    };
    object.emplace("details", item.details);
    object.emplace("overview", item.overview);
    if (item.createdAt) {
        object.emplace("createdAt", *item.createdAt);
    }
    if (item.updatedAt) {
        object.emplace("updatedAt", *item.updatedAt);
    }
    return object;
}

}  // namespace

ReplicaItem& ReplicaItem::operator=(const ReplicaItem& other) {
    if (this != &other) {
        // Copying into a temporary first means that a copy that throws leaves this item as it was.
        // The move then wipes the old values.
        ReplicaItem copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ReplicaItem& ReplicaItem::operator=(ReplicaItem&& other) noexcept {
    if (this != &other) {
        // Has to come before the moves, which would release the old strings with their text
        // intact. The self-assignment check above keeps this from wiping the very values about to
        // be moved.
        wipeSecrets();
        id = std::move(other.id);
        names = std::move(other.names);
        createdAt = std::move(other.createdAt);
        details = std::move(other.details);
        favorite = other.favorite;
        overview = std::move(other.overview);
        state = std::move(other.state);
        templateID = std::move(other.templateID);
        updatedAt = std::move(other.updatedAt);
        version = other.version;
    }
    return *this;
}

ReplicaItem::~ReplicaItem() { wipeSecrets(); }

void ReplicaItem::wipeSecrets() noexcept {
    details.wipeStrings();
    overview.wipeStrings();
}

SecretBytes writeStoredReplicaItem(const ReplicaItem& item) {
    NativeValue::Array names;
    for (const auto& name : item.names) {
        names.emplace_back(name);
    }
    NativeValue::Object object = sharedMembers(item);
    object.emplace("names", std::move(names));
    object.emplace("templateID", item.templateID);
    // The object is moved, not copied, into the wrapper, so no second tree with the details stays
    // behind outside it.
    WipedNativeValue value{NativeValue(std::move(object))};
    return writeSecretNativeValue(value.value, SolidusStyle::escaped);
}

ReplicaItem readStoredReplicaItem(std::string_view json) {
    WipedNativeValue stored{readNativeValue(json)};
    const NativeValue& object = stored.value;
    if (object.asObject() == nullptr) {
        wrongShape();
    }
    ReplicaItem item;
    item.id = requiredText(object, "id");
    const auto* names = required(object, "names").asArray();
    if (names == nullptr) {
        wrongShape();
    }
    for (const auto& name : *names) {
        const auto* text = name.asString();
        if (text == nullptr) {
            wrongShape();
        }
        item.names.push_back(*text);
    }
    item.createdAt = optionalText(object, "createdAt");
    // Any JSON value is accepted here and for the overview, null included; only a missing member
    // fails.
    item.details = required(object, "details");
    const auto favorite = required(object, "favorite").asBool();
    // Tests whether a boolean was read, not its value: false is a valid favorite and passes. The
    // version check below works alike, so 0 passes and the text "1" fails.
    if (!favorite) {
        wrongShape();
    }
    item.favorite = *favorite;
    item.overview = required(object, "overview");
    item.state = requiredText(object, "state");
    item.templateID = requiredText(object, "templateID");
    item.updatedAt = optionalText(object, "updatedAt");
    const auto version = required(object, "version").asInteger();
    if (!version) {
        wrongShape();
    }
    item.version = *version;
    return item;
}

SecretBytes itemJSON(const ReplicaItem& item) {
    NativeValue::Object object = sharedMembers(item);
    object.emplace("templateId", item.templateID);
    // Derived from the state alone: "archived" gives true, while "active" or an unknown state such
    // as "pending" gives false.
    object.emplace("trashed", item.state == kArchivedState);
    WipedNativeValue value{NativeValue(std::move(object))};
    return writeSecretNativeValue(value.value, SolidusStyle::escaped);
}

SecretBytes fieldValue(const ReplicaItem& item, std::string_view path) {
    return itemFieldValue(path, item.details);
}

OnePasswordSSHMaterial sshMaterial(const ReplicaItem& item) {
    return readSSHMaterial(item.details);
}

std::optional<std::string> sshPublicKey(const ReplicaItem& item) {
    // The template decides before the details are looked at, so a key inside an item of another
    // template is not reported.
    if (item.templateID != kSSHKeyTemplate) {
        return std::nullopt;
    }
    try {
        return readSSHPublicKey(item.details);
    } catch (const protocol::OnePasswordError&) {
        return std::nullopt;
    }
}

}  // namespace velthor::core::vault
