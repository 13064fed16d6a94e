#pragma once
// Items for unresolved references: an access that the core did not resolve to
// one item names its vault and item only as the requester wrote them, and the
// approver picks an item of this device's catalog for it.
//
// - Reference text of an access: "op://" + enc(vault) + "/" + enc(item), where
//   enc writes every byte of the UTF-8 text outside the unreserved characters of
//   RFC 3986 (A-Z a-z 0-9 - . _ ~) as "%XX" (upper-case hex). Encoding never
//   fails: the texts are well-formed UTF-8 by the time they get here. The group
//   id is the reference text without "op://".
// - A group per unresolved access: one reference (its text and permission) and
//   the source metadata, with the raw texts as vault name and item title
//   (cleaned for display, see request_text.hpp) and as vault and item id when
//   they have the identifier shape (isIDShaped).
// - The ranking of a group's candidates comes from the ReferenceRanking client
//   (reference_ranking.hpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VelthorApp/approver/approval_presentation.hpp"
#include "VelthorApp/catalog/catalog_rows.hpp"
#include "schema/access.hpp"

namespace velthor::app {

struct ReferenceField {
    struct Section {
        std::string id;
        std::string label;
        bool operator==(const Section&) const = default;
    };
    std::string id;
    std::string label;
    std::string nativeType;
    std::optional<Section> section;

    bool operator==(const ReferenceField&) const = default;
};

struct RequestedReference {
    std::string reference;
    schema::RealmPermission permission = schema::RealmPermission::read;

    bool operator==(const RequestedReference&) const = default;
};

struct ReferenceSourceMetadata {
    std::string reference;
    std::optional<std::string> vaultID;
    std::optional<std::string> vaultName;
    std::optional<std::string> itemID;
    std::optional<std::string> itemTitle;
    std::optional<std::vector<ReferenceField>> fields;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> templateID;

    bool operator==(const ReferenceSourceMetadata&) const = default;
};

// An accessible item offered for a reference; its id is vaultID "/" itemID.
struct ReferenceCandidate {
    std::string vaultID;
    std::string vaultName;
    std::string itemID;
    std::string itemTitle;
    std::optional<std::vector<ReferenceField>> fields;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> templateID;

    std::string id() const { return vaultID + "/" + itemID; }
    bool operator==(const ReferenceCandidate&) const = default;
};

struct ReferenceSuggestion {
    ReferenceCandidate candidate;
    std::int64_t score = 0;
    std::string reason;
    std::optional<std::string> fieldNote;

    bool operator==(const ReferenceSuggestion&) const = default;
};

// The references of one unresolved access.
struct ReferenceItemGroup {
    std::string id;
    std::vector<RequestedReference> references;
    std::optional<ReferenceSourceMetadata> source;

    // The group of one unresolved access (source always present).
    static ReferenceItemGroup make(const schema::RealmAccess& access);
    // One group per access without a displayItem, in access order.
    static std::vector<ReferenceItemGroup> groups(const ApproverGrantDetail& grant);

    bool operator==(const ReferenceItemGroup&) const = default;
};

// The percent encoding of one reference component (see the header comment).
std::string encodeReferenceComponent(std::string_view text);
// "op://" + encoded vault + "/" + encoded item.
std::string referenceText(const schema::RealmAccess& access);

// The keyboard search over the groups of the selected request.
struct ReferenceMatchingState {
    std::optional<std::string> editingGroupID;
    std::uint64_t editingRevision = 0;
    std::string query;
    std::optional<std::string> highlightedID;

    bool operator==(const ReferenceMatchingState&) const = default;
};

namespace reference_matching {
struct Edit {
    std::string groupID;
    bool operator==(const Edit&) const = default;
};
struct NextItem {
    std::int64_t delta = 0;
    bool operator==(const NextItem&) const = default;
};
struct Query {
    std::string text;
    bool operator==(const Query&) const = default;
};
struct Move {
    std::int64_t delta = 0;
    bool operator==(const Move&) const = default;
};
struct Choose {
    bool operator==(const Choose&) const = default;
};
struct Cancel {
    bool operator==(const Cancel&) const = default;
};
}  // namespace reference_matching

using ReferenceMatchingAction =
    std::variant<reference_matching::Edit, reference_matching::NextItem, reference_matching::Query,
                 reference_matching::Move, reference_matching::Choose, reference_matching::Cancel>;

}  // namespace velthor::app
