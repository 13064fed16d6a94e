#include "core/vault/item_fields.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/vault/errors.hpp"
#include "base/utf8.hpp"

namespace velthor::core::vault {

namespace {

bool isString(const NativeValue& value, std::string_view text) noexcept {
    const auto* string = value.asString();
    return string != nullptr && *string == text;
}

// True when any of `keys` holds a string equal to `text`.
template <std::size_t N>
bool namedBy(const NativeValue& object, const std::array<std::string_view, N>& keys, std::string_view text) {
    return std::any_of(keys.begin(), keys.end(), [&](std::string_view key) { return isString(member(object, key), text); });
}

constexpr std::array<std::string_view, 5> kFieldNames = {"id", "name", "n", "label", "designation"};
constexpr std::array<std::string_view, 3> kSectionNames = {"id", "name", "title"};

void appendArray(const NativeValue& array, std::vector<const NativeValue*>& out) {
    if (const auto* elements = array.asArray()) {
        for (const auto& element : *elements) {
            out.push_back(&element);
        }
    }
}

std::string decodedOrFail(std::string_view piece) {
    auto decoded = percentDecoded(piece);
    if (!decoded) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    return std::move(*decoded);
}

SecretBytes bytesOf(const std::string& text) {
    return SecretBytes(std::string_view(text));
}

// The one SSH key field of the details, and its attributes object.
const NativeValue& sshKeyAttributes(const NativeValue& details) {
    std::vector<const NativeValue*> candidates;
    for (const NativeValue* field : itemFields(details)) {
        if (field->asObject() == nullptr) {
            continue;
        }
        if (isString(member(*field, "k"), "sshKey") || isString(member(*field, "t"), "sshKey")) {
            candidates.push_back(field);
        }
    }
    if (candidates.empty()) {
        fail(protocol::OnePasswordErrorCode::notFound);
    }
    if (candidates.size() > 1) {
        fail(protocol::OnePasswordErrorCode::ambiguousReference);
    }
    return member(member(*candidates.front(), "a"), "sshKeyAttributes");
}

}  // namespace

std::vector<const NativeValue*> itemFields(const NativeValue& details) {
    std::vector<const NativeValue*> out;
    appendArray(member(details, "fields"), out);
    if (const auto* sections = member(details, "sections").asArray()) {
        for (const auto& section : *sections) {
            if (section.asObject() != nullptr) {
                appendArray(member(section, "fields"), out);
            }
        }
    }
    return out;
}

SecretBytes itemFieldValue(std::string_view path, const NativeValue& details) {
    // 1.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        pieces.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    if (pieces.size() > 2) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    // 2.
    const std::string fieldName = decodedOrFail(pieces.back());
    // 3.
    std::vector<const NativeValue*> candidates;
    if (pieces.size() == 1) {
        candidates = itemFields(details);
    } else {
        const std::string sectionName = decodedOrFail(pieces.front());
        const NativeValue* chosen = nullptr;
        std::size_t matches = 0;
        if (const auto* sections = member(details, "sections").asArray()) {
            for (const auto& section : *sections) {
                if (namedBy(section, kSectionNames, sectionName)) {
                    chosen = &section;
                    ++matches;
                }
            }
        }
        if (matches == 0) {
            fail(protocol::OnePasswordErrorCode::notFound);
        }
        if (matches > 1) {
            fail(protocol::OnePasswordErrorCode::ambiguousReference);
        }
        appendArray(member(*chosen, "fields"), candidates);
    }
    // 4 and 5.
    std::vector<const NativeValue*> matching;
    for (const NativeValue* field : candidates) {
        if (namedBy(*field, kFieldNames, fieldName)) {
            matching.push_back(field);
        }
    }
    if (matching.size() > 1) {
        fail(protocol::OnePasswordErrorCode::ambiguousReference);
    }
    if (matching.size() == 1) {
        if (const auto* value = member(*matching.front(), "value").asString()) {
            return bytesOf(*value);
        }
        if (const auto* value = member(*matching.front(), "v").asString()) {
            return bytesOf(*value);
        }
        fail(protocol::OnePasswordErrorCode::notFound);
    }
    if (pieces.size() == 1 && (fieldName == "password" || fieldName == "notesPlain")) {
        if (const auto* value = member(details, fieldName).asString()) {
            return bytesOf(*value);
        }
    }
    fail(protocol::OnePasswordErrorCode::notFound);
}

OnePasswordSSHMaterial readSSHMaterial(const NativeValue& details) {
    const NativeValue& attributes = sshKeyAttributes(details);
    const auto* privateKey = member(attributes, "privateKey").asString();
    if (privateKey == nullptr) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    OnePasswordSSHMaterial material;
    material.privateKey = bytesOf(*privateKey);
    const auto* publicKey = member(attributes, "publicKey").asString();
    if (publicKey == nullptr) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);  // the private key bytes go with `material`
    }
    material.publicKey = *publicKey;
    return material;
}

std::string readSSHPublicKey(const NativeValue& details) {
    const auto* publicKey = member(sshKeyAttributes(details), "publicKey").asString();
    if (publicKey == nullptr) {
        fail(protocol::OnePasswordErrorCode::invalidResponse);
    }
    return *publicKey;
}

}  // namespace velthor::core::vault
