#include "enrollment/root_item.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "enrollment/enrollment_error.hpp"
#include "enrollment/issuance.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "identity/enrollment_issuing.hpp"
#include "schema/json_codec.hpp"

namespace velthor::enrollment {
namespace {

using Code = EnrollmentAuthorizationErrorCode;

// Both limits count bytes after trimming, not characters: a title of 128 two-byte letters has 256
// bytes and is refused.
constexpr std::size_t maximumReferenceBytes = 4096;
constexpr std::size_t maximumTitleBytes = 255;

bool sameIgnoringASCIICase(std::string_view a, std::string_view b) noexcept {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a holds.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return base::asciiLower(x) == base::asciiLower(y); });
}

// The text in NFC, case folded, and in NFC again (folding can undo the
// composition): two titles that are canonically equivalent up to case fold
// to the same text.
icu::UnicodeString folded(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // The cast relies on sameTitleIgnoringCase having refused texts longer than an int32 can
    // count.
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // On failure getNFCInstance returns null, so nfc may be used only while status is a success.
    if (U_SUCCESS(status)) unicode = nfc->normalize(unicode, status);
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    if (U_SUCCESS(status)) unicode = nfc->normalize(unicode, status);
    // Throwing matters here: half-normalized text could miss an existing title, and the create
    // path would then make a second root item.
    if (U_FAILURE(status)) throwEnrollmentError(Code::helperUnavailable);
    return unicode;
}

// Item titles compared ignoring case and composition: both under NFC and
// Unicode's default full case folding, the same for every locale ("ÉQUIPE"
// matches "équipe", "STRASSE" matches "straße", a decomposed "E\u0301quipe"
// matches "Équipe"). Titles are UTF-8 (the accepted title and op's JSON).
bool sameTitleIgnoringCase(std::string_view a, std::string_view b) {
    constexpr auto limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    // ICU takes lengths as int32, so a longer title is treated as matching nothing instead of
    // being cut to a wrong length.
    if (a.size() > limit || b.size() > limit) {
        return false;
    }
    return folded(a) == folded(b);
}

// A character of the control (Cc) or format (Cf) category in UTF-8 text; text
// that does not decode counts as holding one.
bool holdsControlOrFormatCharacter(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t offset = 0; offset < length;) {
        UChar32 c = 0;
        // Advances offset past one whole character and makes c negative for an ill-formed
        // sequence. For the bytes C2 AD it moves by 2 and yields U+00AD, a format character.
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) {
            return true;
        }
        const auto category = u_charType(c);
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) {
            return true;
        }
    }
    return false;
}

// Fixed ranges keep the answer independent of the locale; the bytes of a non-ASCII character fall
// outside them.
bool allowedComponentCharacter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ' ';
}

bool acceptedComponent(std::string_view piece) noexcept {
    // The empty test must stay ahead of front() and back(), which need at least one character.
    if (piece.empty() || piece == "." || piece == "..") {
        return false;
    }
    // Inner spaces pass the character test below, so the ends need this check of their own: `My
    // Vault` is accepted, ` b` is not.
    const auto padding = [](char c) { return c == ' ' || c == '\t'; };
    if (padding(piece.front()) || padding(piece.back())) {
        return false;
    }
    return std::all_of(piece.begin(), piece.end(), allowedComponentCharacter);
}

// Shared by the constructor and value(forField), so parsed and rebuilt references have the same
// form.
std::string joinReference(const std::vector<std::string_view>& pieces) {
    std::string text = "op://";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) text += '/';
        text += pieces[i];
    }
    return text;
}

// One item as `op` prints it.
struct Item {
    std::string id;
    std::string title;
};

// Other members of the object are ignored; a missing or mistyped id or title fails the decoding.
void fromJson(const schema::JsonReader& in, Item& out) {
    out.id = in.read<std::string>("id");
    out.title = in.read<std::string>("title");
}

// The item create template: its four fields, labels, types and values in that order.
struct Field {
    std::string_view label;
    std::string_view type;
    // Borrowed, so the string must outlive the call to itemTemplate; the list itself then holds no
    // copy of a private key.
    const std::string* value;
};

std::string itemTemplate(const std::vector<Field>& fields) {
    // Written by hand to keep the members in the order label, type, value.
    std::string text = "{\"fields\":[";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) text += ',';
        // Going through the JSON encoder quotes and escapes the text, so a quote or backslash in a
        // value cannot break the template.
        text += "{\"label\":" + schema::Json(std::string(fields[i].label)).dump();
        text += ",\"type\":" + schema::Json(std::string(fields[i].type)).dump();
        text += ",\"value\":" + schema::Json(*fields[i].value).dump() + "}";
    }
    text += "]}";
    return text;
}

// The references are used after a suspension, so the caller must keep all three arguments alive
// until this completes; both callers await it at once.
asio::awaitable<std::vector<std::string>> matchingItemIDs(const std::string& vaultID, const std::string& title,
                                                          const CLIRun& run) {
    // Archived items are listed too, so creation reuses an archived root item instead of making
    // another beside it. The title is not passed to `op`; the matching is done below.
    std::vector<std::string> arguments{"item", "list", "--vault", vaultID, "--include-archive", "--format", "json"};
    const Bytes output = co_await run(std::move(arguments), Bytes());
    const auto items = schema::decodeJsonData<std::vector<Item>>(output);
    std::vector<std::string> ids;
    for (const Item& item : items) {
        if (sameTitleIgnoringCase(item.title, title)) {
            ids.push_back(item.id);
        }
    }
    // The ids are returned as `op` printed them; each caller checks the one it goes on to use.
    co_return ids;
}

}  // namespace

EnrollmentRootReference::EnrollmentRootReference(std::string_view text) {
    const std::string_view trimmed = trimWhitespace(text);
    if (trimmed.size() > maximumReferenceBytes || trimmed.size() < 5 ||
        !sameIgnoringASCIICase(trimmed.substr(0, 5), "op://")) {
        throwEnrollmentError(Code::invalidRootReference);
    }
    std::vector<std::string_view> pieces;
    std::string_view rest = trimmed.substr(5);
    // Empty pieces are kept so that the component check can refuse them: `a//c` gives `a`, an
    // empty piece and `c`, and `a/b/` ends with an empty piece.
    for (;;) {
        const auto slash = rest.find('/');
        pieces.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (pieces.size() != 3 && pieces.size() != 4) {
        throwEnrollmentError(Code::invalidRootReference);
    }
    if (!std::all_of(pieces.begin(), pieces.end(), acceptedComponent)) {
        throwEnrollmentError(Code::invalidRootReference);
    }
    // The pieces are views into the caller's text, so the members take copies.
    vault_ = pieces[0];
    item_ = pieces[1];
    if (pieces.size() == 4) {
        section_ = std::string(pieces[2]);
    }
    field_ = pieces.back();
    // Rebuilt rather than copied, so references that differ only in the case of the scheme compare
    // equal.
    value_ = joinReference(pieces);
}

// Parsed once, on the first call; later calls return the same object.
const EnrollmentRootReference& EnrollmentRootReference::privateDefault() {
    static const EnrollmentRootReference reference("op://Private/ROOT_KEYPAIR/root-private-key");
    return reference;
}

const EnrollmentRootReference& EnrollmentRootReference::production() {
    static const EnrollmentRootReference reference("op://Velthor Production/ROOT_KEYPAIR/root-private-key");
    return reference;
}

// The section is kept if there is one. forField is joined as given, without the constructor's
// checks, so it must already be an acceptable component.
std::string EnrollmentRootReference::value(std::string_view forField) const {
    std::vector<std::string_view> pieces{vault_, item_};
    if (section_) pieces.push_back(*section_);
    pieces.push_back(forField);
    return joinReference(pieces);
}

namespace RealmVaultEnrollment {

// With only letters and digits, an accepted id cannot begin with a dash and be read as an option
// of `op`.
bool isAcceptedIdentifier(std::string_view text) noexcept {
    return text.size() == 26 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

std::string acceptedTitle(std::string_view title, bool refuseControlCharacters) {
    const std::string_view trimmed = trimWhitespace(title);
    // Length and encoding are checked on the trimmed text, which is what gets used. The 255-byte
    // limit also keeps the length within the int32 of the character scan below.
    if (trimmed.empty() || trimmed.size() > maximumTitleBytes || !base::isValidUtf8(trimmed)) {
        throwEnrollmentError(Code::invalidRequest);
    }
    if (refuseControlCharacters && holdsControlOrFormatCharacter(trimmed)) {
        throwEnrollmentError(Code::invalidRequest);
    }
    return std::string(trimmed);
}

// The body starts only when the result is awaited: refused input throws then, not at the call, and
// the referenced strings must live until it finishes.
asio::awaitable<std::string> findRootItem(const std::string& vaultID, const std::string& itemTitle, CLIRun run) {
    // Control characters are let through because the title is only compared here, so an item whose
    // title already holds a tab can be found.
    const std::string title = acceptedTitle(itemTitle, false);
    if (!isAcceptedIdentifier(vaultID)) {
        throwEnrollmentError(Code::invalidRequest);
    }
    const auto ids = co_await matchingItemIDs(vaultID, title, run);
    if (ids.empty()) {
        throwEnrollmentError(Code::rootItemNotFound);
    }
    // Two entries are ambiguous even if they carry the same id, and this is decided before an id
    // is checked.
    if (ids.size() > 1) {
        throwEnrollmentError(Code::ambiguousRootItem);
    }
    if (!isAcceptedIdentifier(ids.front())) {
        throwEnrollmentError(Code::invalidCredential);
    }
    co_return ids.front();
}

asio::awaitable<std::string> createOrReuseRootItem(const MacEnrollmentSettings& settings, const std::string& vaultID,
                                                   const std::string& itemTitle, bool canApprove,
                                                   const std::string& devicePublicKey, CLIRun run) {
    const std::string title = acceptedTitle(itemTitle, true);
    if (!isAcceptedIdentifier(vaultID)) {
        throwEnrollmentError(Code::invalidRequest);
    }
    // Listing comes before key generation, so an existing root item is never joined by one with
    // different keys when its title matches.
    const auto ids = co_await matchingItemIDs(vaultID, title, run);
    if (ids.size() > 1) {
        throwEnrollmentError(Code::ambiguousRootItem);
    }
    if (ids.size() == 1) {
        if (!isAcceptedIdentifier(ids.front())) {
            throwEnrollmentError(Code::invalidCredential);
        }
        // Awaiting here keeps this frame, which owns the id, alive until the issuance ends.
        co_return co_await issueRealmThroughCLI(settings, ids.front(), vaultID, canApprove, devicePublicKey);
    }

    const auto root = identity::VelthorIdentity::generateRealmKeyPair();
    const auto request = identity::VelthorIdentity::generateRealmKeyPair();
    // The fields point into root and request, which live on in this frame; the private halves are
    // typed CONCEALED.
    std::string templateText = itemTemplate({
        {rootPublicKeyField, "STRING", &root.publicKey},
        {rootPrivateKeyField, "CONCEALED", &root.privateKey},
        {requestPublicKeyField, "STRING", &request.publicKey},
        {requestPrivateKeyField, "CONCEALED", &request.privateKey},
    });
    Bytes input(templateText.begin(), templateText.end());
    // The text is now in input as well, so this copy of the private keys is wiped before the
    // command starts.
    identity::wipeData(templateText);
    // The `-` makes `op` read the template from its input, which keeps the keys out of the
    // argument list. Joining the title to `--title=` keeps a title that begins with a dash from
    // being read as an option.
    std::vector<std::string> arguments{"item",     "create",         "-",           "--vault", vaultID, "--category",
                                       "API Credential", "--title=" + title, "--format", "json"};
    Bytes output;
    // The exception is held back so that input is wiped on success and on failure alike, before it
    // is rethrown.
    std::exception_ptr failure;
    try {
        output = co_await run(std::move(arguments), input);
    } catch (...) {
        failure = std::current_exception();
    }
    identity::wipeData(input);
    if (failure) {
        std::rethrow_exception(failure);
    }
    const auto created = schema::decodeJsonData<Item>(output);
    // The title must come back byte for byte, unlike in the lookup, where case and composition are
    // ignored.
    if (!isAcceptedIdentifier(created.id) || created.title != title) {
        throwEnrollmentError(Code::invalidCredential);
    }
    // The request private key is handed over only if this device may approve; otherwise the
    // issuance gets no value for it.
    co_return issueRealmLocally(settings.realmOrigin, root.publicKey, root.privateKey, request.publicKey,
                                canApprove ? std::optional<std::string_view>(request.privateKey) : std::nullopt,
                                devicePublicKey);
}

}  // namespace RealmVaultEnrollment

}  // namespace velthor::enrollment
