/*
 * Turns the accesses of a grant that have no resolved item into groups the matching can work on.
 * groups filters the accesses and hands each remaining one to make, which builds the reference
 * text once and uses it for the group id, the single reference and the source metadata. Encoding
 * vault and item apart escapes a "/" inside either, so the text still splits at the right place.
 */
#include "app/approver/reference_matching.hpp"

#include "app/approver/request_text.hpp"
#include "base/hex.hpp"

namespace velthor::app::approver {

namespace {

// The path helpers in reference_scoring.cpp drop a fixed five characters, the length of this
// prefix, so the two must change together.
constexpr std::string_view referenceScheme = "op://";

bool isUnreserved(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::optional<std::string> idIfShaped(const std::string& text) {
    if (isIDShaped(text)) {
        return text;
    }
    return std::nullopt;
}

}  // namespace

std::string encodeReferenceComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isUnreserved(c)) {
            out.push_back(c);
            continue;
        }
        // A plain char may be signed; without the cast, shifting a byte from 0x80 up would carry
        // its sign along.
        const auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(base::hexDigit(byte >> 4, base::HexCase::upper));
        // Only the low four bits count here: "/" is 0x2F and gives "2", then "F".
        out.push_back(base::hexDigit(byte, base::HexCase::upper));
    }
    return out;
}

std::string referenceText(const schema::RealmAccess& access) {
    return std::string(referenceScheme) + encodeReferenceComponent(access.vault) + "/" +
           encodeReferenceComponent(access.item);
}

ReferenceItemGroup ReferenceItemGroup::make(const schema::RealmAccess& access) {
    std::string reference = referenceText(access);
    ReferenceSourceMetadata source{
        .reference = reference,
        .vaultID = idIfShaped(access.vault),
        .vaultName = cleanRequestText(access.vault),
        .itemID = idIfShaped(access.item),
        .itemTitle = cleanRequestText(access.item),
        .fields = std::nullopt,
        .tags = std::nullopt,
        .templateID = std::nullopt,
    };
    return ReferenceItemGroup{
        .id = reference.substr(referenceScheme.size()),
        .references = {RequestedReference{reference, access.permission}},
        .source = std::move(source),
    };
}

std::vector<ReferenceItemGroup> ReferenceItemGroup::groups(const ApproverGrantDetail& grant) {
    std::vector<ReferenceItemGroup> out;
    for (const auto& access : grant.request.access) {
        if (!access.displayItem) {
            out.push_back(make(access.access));
        }
    }
    return out;
}

}  // namespace velthor::app::approver
