// The reference matching model: match tokens and keys, reference segments,
// group descriptions, field notes, and the scoring and order of candidates.
//
// Scoring one candidate against a group, with N = tokens of the expected item
// name, R = tokens of the request text, Q = tokens of the query (each computed
// once per call):
//  1. H = tokens of the title, the vault name, each tag, each field's label and
//     its section's label. Every token of Q must occur as a substring of some
//     token of H, else the candidate is left out.
//  2. Base: 1000 when the item id equals the expected item id ignoring case;
//     else 100 when the title's key equals the expected name's key (a
//     non-empty name); else 45 + 30 * shared / max(|N|, |T|) when the title's
//     tokens T share some with N; else 0.
//  3. +45 when T without the generic words is not empty and lies within R.
//  4. +25 when the score is above 0 and the vault matches (ids ignoring case,
//     or equal keys of a non-empty expected vault name).
//  5. +5 when the score is above 0 and both template ids are present and equal.
//  6. Environment words of R against those of the vault name and title: +20
//     when they share one, -60 when both have some and share none.
//  7. The reason follows the score so far; then, with a query, +30000 for the
//     title's key equal to the query's, else +20000 when every token of Q lies
//     within some token of T, else +10000.
// Order: (without a query) no field note first, then higher score, then title,
// vault name and identity ascending by code points of their NFC forms.

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/approver/reference_matching.hpp"
#include "app/approver/request_text.hpp"

namespace velthor::app::approver {

namespace {

using Tokens = std::vector<std::string>;  // sorted, distinct

constexpr std::array<std::string_view, 7> genericWords{"api", "key", "token", "password", "secret", "credentials",
                                                       "account"};
constexpr std::array<std::string_view, 4> environmentWords{"production", "staging", "development", "testing"};

// ASCII letters and digits without the C library's locale lookups: these run
// once per character of every candidate on every keystroke.
constexpr char asciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool asciiAlnum(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isASCII(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const icu::Normalizer2& normalizer(bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* made =
        composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || made == nullptr) {
        throw std::runtime_error("ICU normalisation is unavailable");
    }
    return *made;
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Texts compare in code point order of their composed forms (NFC): the byte
// order of the UTF-8 of the NFC text. ASCII is its own NFC form.
std::string composedKey(std::string_view text) {
    if (isASCII(text)) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString composed = normalizer(true).normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))), status);
    return U_FAILURE(status) ? std::string(text) : toUTF8(composed);
}

// Full case folding only (the "ignoring case" comparisons of ids and fields).
std::string caseFolded(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out) {
            c = asciiLower(c);
        }
        return out;
    }
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString composed = normalizer(true).normalize(unicode, status);
    return toUTF8(U_FAILURE(status) ? unicode : composed);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) { return a == b || caseFolded(a) == caseFolded(b); }

void addTokens(std::string_view text, Tokens& out) {
    if (isASCII(text)) {
        std::string token;
        for (char c : text) {
            if (asciiAlnum(c)) {
                token.push_back(asciiLower(c));
            } else if (!token.empty()) {
                out.push_back(std::move(token));
                token.clear();
            }
        }
        if (!token.empty()) {
            out.push_back(std::move(token));
        }
        return;
    }
    // Case folding first (it may produce decomposable letters), then NFD, then
    // without nonspacing marks, then NFC.
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed = normalizer(false).normalize(unicode, status);
    icu::UnicodeString stripped;
    for (std::int32_t at = 0; at < decomposed.length();) {
        const UChar32 c = decomposed.char32At(at);
        at += U16_LENGTH(c);
        if (u_charType(c) != U_NON_SPACING_MARK) {
            stripped.append(c);
        }
    }
    const icu::UnicodeString folded = normalizer(true).normalize(stripped, status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("ICU normalisation is unavailable");
    }
    icu::UnicodeString token;
    const auto flush = [&] {
        if (!token.isEmpty()) {
            out.push_back(toUTF8(token));
            token.remove();
        }
    };
    for (std::int32_t at = 0; at < folded.length();) {
        const UChar32 c = folded.char32At(at);
        at += U16_LENGTH(c);
        const auto mask = U_GET_GC_MASK(c);
        if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0) {
            token.append(c);
        } else {
            flush();
        }
    }
    flush();
}

void settle(Tokens& tokens) {
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
}

Tokens tokensOf(std::string_view text) {
    Tokens tokens;
    addTokens(text, tokens);
    settle(tokens);
    return tokens;
}

std::string keyOf(const Tokens& tokens) {
    std::string key;
    for (const auto& token : tokens) {
        if (!key.empty()) {
            key.push_back(' ');
        }
        key += token;
    }
    return key;
}

bool contains(const Tokens& tokens, std::string_view token) {
    return std::binary_search(tokens.begin(), tokens.end(), token, std::less<>());
}

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& words, std::string_view token) {
    return std::find(words.begin(), words.end(), token) != words.end();
}

template <std::size_t N>
Tokens onlyWords(const Tokens& tokens, const std::array<std::string_view, N>& words) {
    Tokens out;
    for (const auto& token : tokens) {
        if (isOneOf(words, token)) {
            out.push_back(token);
        }
    }
    return out;
}

// Every token of `needles` is a substring of some token of `haystack`.
bool eachWithin(const Tokens& needles, const Tokens& haystack) {
    return std::all_of(needles.begin(), needles.end(), [&](const std::string& needle) {
        return std::any_of(haystack.begin(), haystack.end(),
                           [&](const std::string& token) { return token.find(needle) != std::string::npos; });
    });
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        pieces.emplace_back(text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start));
        if (found == std::string_view::npos) {
            return pieces;
        }
        start = found + 1;
    }
}

std::string decodedOrSame(std::string_view piece) { return percentDecoded(piece).value_or(std::string(piece)); }

// The path pieces of a reference text, decoded (no cut at "?").
std::vector<std::string> pathPieces(std::string_view reference) {
    std::vector<std::string> pieces = split(dropCharacters(reference, 5), '/');
    for (auto& piece : pieces) {
        piece = decodedOrSame(piece);
    }
    return pieces;
}

// The values a group expects of its item (see reference_matching.hpp).
struct Expected {
    std::string itemName;
    std::string vaultName;
    std::string itemID;
    std::string vaultID;
};

Expected expectedOf(const ReferenceItemGroup& group) {
    Expected out;
    std::vector<std::string> pieces;
    const std::string* primary = group.references.empty() ? nullptr : &group.references.front().reference;
    if (primary != nullptr) {
        pieces = pathPieces(*primary);
    }
    const auto fromReference = [&](std::size_t index, bool nameOnly) -> std::string {
        if (primary == nullptr) {
            return {};
        }
        std::string value = pieces.size() >= 3 ? pieces[index] : *primary;
        if (nameOnly && isIDShaped(value)) {
            value.clear();
        }
        return value;
    };
    const auto& source = group.source;
    out.itemName = source && source->itemTitle ? *source->itemTitle : fromReference(1, true);
    out.vaultName = source && source->vaultName ? *source->vaultName : fromReference(0, true);
    out.itemID = source && source->itemID ? *source->itemID : fromReference(1, false);
    out.vaultID = source && source->vaultID ? *source->vaultID : fromReference(0, false);
    return out;
}

std::string noteFor(std::string_view label, std::vector<std::string> paths) {
    for (auto& path : paths) {
        path = composedKey(path);
    }
    settle(paths);
    std::string note(label);
    if (paths.size() != 1) {
        note += "s";
    }
    note += ": ";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) {
            note += ", ";
        }
        note += paths[i];
    }
    return note;
}

// One scored suggestion with its sort keys.
// A text in its sort form: the candidate's own text when it is ASCII (its own
// NFC form, no copy), else its NFC form.
class SortText {
public:
    explicit SortText(const std::string& text) : text_(&text) {
        if (!isASCII(text)) {
            composed_ = composedKey(text);
            text_ = &*composed_;
        }
    }
    SortText(SortText&& other) noexcept : composed_(std::move(other.composed_)), text_(other.text_) {
        if (composed_) {
            text_ = &*composed_;
        }
    }
    SortText& operator=(SortText&& other) noexcept {
        composed_ = std::move(other.composed_);
        text_ = composed_ ? &*composed_ : other.text_;
        return *this;
    }
    const std::string& text() const noexcept { return *text_; }

private:
    std::optional<std::string> composed_;
    const std::string* text_;
};

// One scored candidate with its sort keys; the identity is composed only for
// the rare tie on title and vault name.
struct Ranked {
    const ReferenceCandidate* candidate;
    std::int64_t score;
    std::string_view reason;
    std::optional<std::string> fieldNote;
    SortText title;
    SortText vaultName;
};

}  // namespace

std::vector<std::string> matchTokens(std::string_view text) { return tokensOf(text); }

std::string matchKey(std::string_view text) { return keyOf(tokensOf(text)); }

std::vector<std::string> referenceSegments(std::string_view reference) {
    std::string_view path = reference;
    if (const std::size_t mark = reference.find('?'); mark != std::string_view::npos) {
        path = reference.substr(0, mark);
        if (path.empty()) {
            path = reference.substr(mark + 1);
        }
    }
    return pathPieces(path);
}

std::string referenceVaultSegment(std::string_view reference) {
    const std::vector<std::string> pieces = split(dropCharacters(reference, 5), '/');
    return pieces.size() < 3 ? std::string(reference) : decodedOrSame(pieces[0]);
}

std::string referenceItemSegment(std::string_view reference) {
    const std::vector<std::string> pieces = split(dropCharacters(reference, 5), '/');
    return pieces.size() < 3 ? std::string(reference) : decodedOrSame(pieces[1]);
}

std::string ReferenceItemGroup::title() const {
    if (source && source->itemTitle) {
        return *source->itemTitle;
    }
    std::string name = expectedOf(*this).itemName;
    return name.empty() ? "Unknown item" : name;
}

std::string ReferenceItemGroup::vaultTitle() const {
    if (source && source->vaultName) {
        return *source->vaultName;
    }
    std::string name = expectedOf(*this).vaultName;
    return name.empty() ? "Unknown vault" : name;
}

std::string ReferenceItemGroup::permissionLabel() const {
    const auto writes = std::count_if(references.begin(), references.end(), [](const RequestedReference& reference) {
        return reference.permission == schema::RealmPermission::write;
    });
    if (writes == 0) {
        return "Read";
    }
    return static_cast<std::size_t>(writes) == references.size() ? "Write" : "Read & write";
}

std::vector<std::string> ReferenceItemGroup::requestedFieldNames() const {
    std::vector<std::string> names;
    for (const auto& reference : references) {
        const std::vector<std::string> segments = referenceSegments(reference.reference);
        if (segments.size() < 3) {
            continue;
        }
        std::string name = segments.back();
        if (source && source->fields) {
            const auto& fields = *source->fields;
            const auto field = std::find_if(fields.begin(), fields.end(), [&](const ReferenceField& candidate) {
                return candidate.id == name || candidate.label == name;
            });
            if (field != fields.end()) {
                name = field->label;
            }
        }
        names.push_back(composedKey(name));
    }
    settle(names);
    return names;
}

std::optional<std::string> ReferenceItemGroup::fieldNote(const ReferenceCandidate& candidate) const {
    if (!candidate.fields) {
        return std::nullopt;
    }
    const auto& fields = *candidate.fields;
    std::vector<std::string> missing;
    std::vector<std::string> ambiguous;
    for (const auto& reference : references) {
        const std::vector<std::string> segments = referenceSegments(reference.reference);
        if (segments.size() < 3) {
            continue;
        }
        const std::string& name = segments.back();
        std::vector<const ReferenceField*> eligible;
        for (const auto& field : fields) {
            if (segments.size() != 4 ||
                (field.section && (equalIgnoringCase(field.section->id, segments[2]) ||
                                   equalIgnoringCase(field.section->label, segments[2])))) {
                eligible.push_back(&field);
            }
        }
        auto matches = std::count_if(eligible.begin(), eligible.end(),
                                     [&](const ReferenceField* field) { return equalIgnoringCase(field->id, name); });
        if (matches == 0) {
            matches = std::count_if(eligible.begin(), eligible.end(), [&](const ReferenceField* field) {
                return equalIgnoringCase(field->label, name);
            });
        }
        std::string path;
        for (std::size_t i = 2; i < segments.size(); ++i) {
            path += (i > 2 ? "/" : "") + segments[i];
        }
        if (matches == 0) {
            missing.push_back(std::move(path));
        } else if (matches > 1) {
            ambiguous.push_back(std::move(path));
        }
    }
    std::string note;
    if (!missing.empty()) {
        note = noteFor("Missing field", std::move(missing));
    }
    if (!ambiguous.empty()) {
        note += (note.empty() ? "" : "; ") + noteFor("Ambiguous field", std::move(ambiguous));
    }
    if (note.empty()) {
        return std::nullopt;
    }
    return note;
}

std::vector<ReferenceSuggestion> ReferenceItemGroup::suggestions(const std::vector<ReferenceCandidate>& candidates,
                                                                 std::string_view requestText,
                                                                 std::string_view query) const {
    const Expected expected = expectedOf(*this);
    const Tokens expectedName = tokensOf(expected.itemName);
    const std::string expectedNameKey = keyOf(expectedName);
    const std::string expectedVaultKey = matchKey(expected.vaultName);
    const std::string expectedItemID = caseFolded(expected.itemID);
    const std::string expectedVaultID = caseFolded(expected.vaultID);
    const Tokens request = tokensOf(requestText);
    const Tokens requestEnvironment = onlyWords(request, environmentWords);
    const Tokens queryTokens = tokensOf(query);
    const std::string queryKey = keyOf(queryTokens);
    const std::optional<std::string>& expectedTemplate = source ? source->templateID : std::nullopt;

    // Vault names repeat across a catalog: their tokens are computed once.
    std::map<std::string_view, Tokens> vaultTokens;
    std::vector<Ranked> ranked;
    ranked.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        const Tokens title = tokensOf(candidate.itemTitle);
        auto cached = vaultTokens.find(candidate.vaultName);
        if (cached == vaultTokens.end()) {
            cached = vaultTokens.emplace(candidate.vaultName, tokensOf(candidate.vaultName)).first;
        }
        const Tokens& vault = cached->second;
        if (!queryTokens.empty()) {
            Tokens haystack = title;
            haystack.insert(haystack.end(), vault.begin(), vault.end());
            for (const auto& tag : candidate.tags.value_or(std::vector<std::string>{})) {
                addTokens(tag, haystack);
            }
            if (candidate.fields) {
                for (const auto& field : *candidate.fields) {
                    addTokens(field.label, haystack);
                    if (field.section) {
                        addTokens(field.section->label, haystack);
                    }
                }
            }
            if (!eachWithin(queryTokens, haystack)) {
                continue;
            }
        }
        const bool itemMatch = caseFolded(candidate.itemID) == expectedItemID;
        const bool vaultMatch = caseFolded(candidate.vaultID) == expectedVaultID ||
                                (!expected.vaultName.empty() && keyOf(vault) == expectedVaultKey);
        const std::string titleKey = keyOf(title);
        const bool sameTitle = !expected.itemName.empty() && titleKey == expectedNameKey;
        const auto shared = static_cast<std::int64_t>(std::count_if(
            title.begin(), title.end(), [&](const std::string& token) { return contains(expectedName, token); }));

        std::int64_t score = 0;
        if (itemMatch) {
            score = 1000;
        } else if (sameTitle) {
            score = 100;
        } else if (shared > 0) {
            score = 45 + (30 * shared) / static_cast<std::int64_t>(std::max(expectedName.size(), title.size()));
        }
        Tokens specific;
        for (const auto& token : title) {
            if (!isOneOf(genericWords, token)) {
                specific.push_back(token);
            }
        }
        if (!specific.empty() && std::all_of(specific.begin(), specific.end(),
                                             [&](const std::string& token) { return contains(request, token); })) {
            score += 45;
        }
        if (score > 0 && vaultMatch) {
            score += 25;
        }
        if (score > 0 && expectedTemplate && candidate.templateID && *expectedTemplate == *candidate.templateID) {
            score += 5;
        }
        Tokens candidateEnvironment = onlyWords(title, environmentWords);
        for (auto& word : onlyWords(vault, environmentWords)) {
            candidateEnvironment.push_back(std::move(word));
        }
        settle(candidateEnvironment);
        if (!requestEnvironment.empty() && !candidateEnvironment.empty()) {
            const bool meet = std::any_of(candidateEnvironment.begin(), candidateEnvironment.end(),
                                          [&](const std::string& word) { return contains(requestEnvironment, word); });
            score += meet ? 20 : -60;
        }
        std::string_view reason;
        if (itemMatch) {
            reason = "Requested item";
        } else if (sameTitle) {
            reason = "Same item name";
        } else if (shared > 0) {
            reason = "Similar item name";
        } else if (score <= 0) {
            reason = "Available item";
        } else {
            reason = "Matches the request";
        }
        if (!queryTokens.empty()) {
            if (titleKey == queryKey) {
                score += 30000;
            } else if (eachWithin(queryTokens, title)) {
                score += 20000;
            } else {
                score += 10000;
            }
        }
        ranked.emplace_back(Ranked{
            .candidate = &candidate,
            .score = score,
            .reason = reason,
            .fieldNote = fieldNote(candidate),
            .title = SortText(candidate.itemTitle),
            .vaultName = SortText(candidate.vaultName),
        });
    }

    // The order is found over small records (score, note flag, index) so the
    // sort moves no strings; texts are compared only on equal scores.
    struct Order {
        std::int64_t score;
        bool noted;
        std::uint32_t at;
    };
    std::vector<Order> order;
    order.reserve(ranked.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        order.push_back(Order{ranked[i].score, ranked[i].fieldNote.has_value(), static_cast<std::uint32_t>(i)});
    }
    const bool notesFirst = queryTokens.empty();
    std::stable_sort(order.begin(), order.end(), [notesFirst, &ranked](const Order& a, const Order& b) {
        if (notesFirst && a.noted != b.noted) {
            return b.noted;
        }
        if (a.score != b.score) {
            return a.score > b.score;
        }
        const Ranked& x = ranked[a.at];
        const Ranked& y = ranked[b.at];
        if (const int byTitle = x.title.text().compare(y.title.text()); byTitle != 0) {
            return byTitle < 0;
        }
        if (const int byVault = x.vaultName.text().compare(y.vaultName.text()); byVault != 0) {
            return byVault < 0;
        }
        return composedKey(x.candidate->id()) < composedKey(y.candidate->id());
    });
    std::vector<ReferenceSuggestion> out;
    out.reserve(order.size());
    for (const Order& slot : order) {
        Ranked& entry = ranked[slot.at];
        out.push_back(ReferenceSuggestion{.candidate = *entry.candidate,
                                          .score = entry.score,
                                          .reason = std::string(entry.reason),
                                          .fieldNote = std::move(entry.fieldNote)});
    }
    return out;
}

std::vector<ReferenceSuggestion> ReferenceItemGroup::automaticSuggestions(
    const std::vector<ReferenceCandidate>& candidates, std::string_view requestText) const {
    std::vector<ReferenceSuggestion> out = suggestions(candidates, requestText, "");
    std::erase_if(out, [](const ReferenceSuggestion& suggestion) { return suggestion.fieldNote.has_value(); });
    return out;
}

}  // namespace velthor::app::approver
