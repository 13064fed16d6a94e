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

#include "app/approver/approval_presentation.hpp"
#include "app/catalog/catalog_rows.hpp"
#include "base/percent.hpp"
#include "schema/json_fwd.hpp"
#include "schema/access.hpp"

namespace velthor::app::approver {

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

// One candidate offered for a group; identified by its candidate's id.
struct ReferenceSuggestion {
    ReferenceCandidate candidate;
    std::int64_t score = 0;
    std::string reason;
    std::optional<std::string> fieldNote;

    std::string id() const { return candidate.id(); }

    bool operator==(const ReferenceSuggestion&) const = default;
};

// One item that a request refers to: the references naming it (the first is
// the primary one) and what the request says about it.
//
// Expected values, read from the source and else from the primary reference's
// path pieces (its text without the first five characters, split at every "/",
// empty pieces kept, no cut at "?", each piece percent-decoded or unchanged):
// the item name is the source's item title, else piece 1 when there are at
// least 3 pieces, else the whole reference, emptied when identifier-like
// (isIDShaped); the vault name likewise with the vault name and piece 0; the
// item and vault identifiers likewise with the source's identifiers and
// without the identifier-like test. Without a reference all are empty.
struct ReferenceItemGroup {
    std::string id;
    std::vector<RequestedReference> references;
    std::optional<ReferenceSourceMetadata> source;

    // The group of one unresolved access (source always present).
    static ReferenceItemGroup make(const schema::RealmAccess& access);
    // One group per access without a displayItem, in access order.
    static std::vector<ReferenceItemGroup> groups(const ApproverGrantDetail& grant);

    // The source's item title, else the expected item name, else "Unknown item".
    std::string title() const;
    // The source's vault name, else the expected vault name, else "Unknown vault".
    std::string vaultTitle() const;
    // "Read" (also without references), "Write" when every reference writes,
    // "Read & write" otherwise.
    std::string permissionLabel() const;
    // The last segment of each reference with at least 3 segments (a source
    // field whose id or label equals it exactly lends its label), each once,
    // ascending.
    std::vector<std::string> requestedFieldNames() const;
    // Missing or ambiguous fields of the candidate for the references; absent
    // when the candidate lists no fields or every field is found exactly once.
    std::optional<std::string> fieldNote(const ReferenceCandidate& candidate) const;
    // Every candidate that passes the query, scored and ordered, best first
    // (reference_scoring.cpp states the rules).
    std::vector<ReferenceSuggestion> suggestions(const std::vector<ReferenceCandidate>& candidates,
                                                 std::string_view requestText, std::string_view query) const;
    // The suggestions for an empty query without those that carry a field note.
    std::vector<ReferenceSuggestion> automaticSuggestions(const std::vector<ReferenceCandidate>& candidates,
                                                          std::string_view requestText) const;

    bool operator==(const ReferenceItemGroup&) const = default;
};

// ---- Texts of the matching ----
//
// Folding (matchTokens): full Unicode case folding (so "Straße" and "STRASSE"
// meet), then canonical decomposition, then every nonspacing mark (Mn) removed
// (diacritics: "Café" meets "cafe"), then NFC, so that tokens compare as
// composed texts. The result is locale-free, which is what the fixed POSIX
// locale asks for (no Turkish dotless-i rules). Tokens are the runs of
// letters, marks and numbers (general categories L, M, N); everything else
// separates. ASCII text takes a fast path with the same result.

// The distinct tokens of `text`, sorted ascending (byte order of their UTF-8,
// which is code point order).
std::vector<std::string> matchTokens(std::string_view text);
// The tokens joined with single spaces: equal keys exactly for equal token sets.
std::string matchKey(std::string_view text);
// The text with its percent-encoding undone; absent when a "%" is not followed
// by two hex digits or the decoded bytes are not UTF-8.
using base::percentDecoded;
// The path segments of a reference: cut at its first "?" (when the part before
// it is empty, the part after it), the first five characters dropped, split at
// every "/" with empty pieces kept, each percent-decoded or left unchanged.
std::vector<std::string> referenceSegments(std::string_view reference);
// The vault (first) and item (second) segment of "op://vault/item/...",
// percent-decoded (unchanged when that fails); a text with fewer than three
// pieces after "op://" comes back whole.
std::string referenceVaultSegment(std::string_view reference);
std::string referenceItemSegment(std::string_view reference);

// JSON (reference_json.cpp): absent optionals are left out, missing or null
// optionals read as absent, unknown keys are ignored.
//  ReferenceField: "id", "label", "nativeType" required; "section" optional,
//    an object with "id" and "label", both required.
//  RequestedReference: "reference", "permission" ("read" or "write"), both required.
//  ReferenceCandidate: "vault_id", "vault_name", "item_id", "item_title"
//    required; "fields", "tags", "template_id" optional.
//  ReferenceSourceMetadata: "reference" required; "fields", "tags", "vault_id",
//    "vault_name", "item_id", "item_title", "template_id" optional.
void toJson(schema::Json& out, const ReferenceField::Section& value);
void fromJson(const schema::JsonReader& in, ReferenceField::Section& out);
void toJson(schema::Json& out, const ReferenceField& value);
void fromJson(const schema::JsonReader& in, ReferenceField& out);
void toJson(schema::Json& out, const RequestedReference& value);
void fromJson(const schema::JsonReader& in, RequestedReference& out);
void toJson(schema::Json& out, const ReferenceCandidate& value);
void fromJson(const schema::JsonReader& in, ReferenceCandidate& out);
void toJson(schema::Json& out, const ReferenceSourceMetadata& value);
void fromJson(const schema::JsonReader& in, ReferenceSourceMetadata& out);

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

}  // namespace velthor::app::approver
