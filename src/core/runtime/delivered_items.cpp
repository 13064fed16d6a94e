/*
 * Decides whether a reply holds the expected items in the expected order. The bytes are parsed
 * into a wiped tree, from which only ids and requested references are copied into Delivered
 * entries; these are then compared by position with the resolved accesses. Malformed JSON, a
 * different length and a mismatch all give the same answer, false.
 */
#include "core/runtime/delivered_items.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <string>

#include "base/bytes.hpp"
#include "identity/secret_json.hpp"
#include "schema/json_codec.hpp"

namespace velthor::core::runtime {

namespace {

struct DeliveredID {
    std::string id;
};
struct DeliveredRequested {
    std::string item;
    std::string vault;
};
struct Delivered {
    DeliveredID item;
    DeliveredRequested requested;
    DeliveredID vault;
};

void fromJson(const schema::JsonReader& in, DeliveredID& out) { out.id = in.read<std::string>("id"); }
void fromJson(const schema::JsonReader& in, DeliveredRequested& out) {
    out.item = in.read<std::string>("item");
    out.vault = in.read<std::string>("vault");
}
// Reads just the four texts the comparison needs, so item values are not copied out of the wiped
// document. A missing member makes decoding fail, which deliveredItemsMatch answers with false.
void fromJson(const schema::JsonReader& in, Delivered& out) {
    out.item = in.read<DeliveredID>("item");
    out.requested = in.read<DeliveredRequested>("requested");
    out.vault = in.read<DeliveredID>("vault");
}

// Canonical equivalence: equal NFC forms. Texts that ICU cannot normalise are
// compared as they are.
bool canonicallyEqual(const std::string& a, const std::string& b) {
    // Identical bytes need no ICU, so equal ids match even if the normaliser cannot be loaded.
    // Past this point the texts differ, and a failure can only mean false.
    if (a == b) {
        return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return false;
    }
    const icu::UnicodeString left = nfc->normalize(icu::UnicodeString::fromUTF8(a), status);
    const icu::UnicodeString right = nfc->normalize(icu::UnicodeString::fromUTF8(b), status);
    // ICU calls do nothing once status holds a failure, so one check covers both normalisations.
    // "é" as U+00E9 and as "e" plus U+0301 both become U+00E9 and compare equal.
    return U_SUCCESS(status) && left == right;
}

}  // namespace

bool deliveredItemsMatch(base::ByteView items, const std::vector<schema::RealmResolvedAccess>& resolved) {
    std::vector<Delivered> delivered;
    try {
        // The items carry their values: the parsed document is wiped.
        const identity::WipedJson document(schema::parseJsonText(base::asText(items)));
        delivered = schema::decodeJson<std::vector<Delivered>>(document.value);
    } catch (const schema::JsonDecodingError&) {
        return false;
    }
    // Must precede the loop, which indexes resolved by the length of delivered.
    if (delivered.size() != resolved.size()) {
        return false;
    }
    for (std::size_t index = 0; index < delivered.size(); ++index) {
        const auto& entry = delivered[index];
        const auto& access = resolved[index];
        if (!canonicallyEqual(entry.item.id, access.item) || !canonicallyEqual(entry.vault.id, access.vault) ||
            !canonicallyEqual(entry.requested.item, access.requestedItem) ||
            !canonicallyEqual(entry.requested.vault, access.requestedVault)) {
            return false;
        }
    }
    return true;
}

}  // namespace velthor::core::runtime
