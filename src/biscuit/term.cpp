/*
 * Holds the values of facts in a variant, wipes text and bytes before they are dropped, and prints
 * terms and facts. Assignment and destruction both go through wipe, so a new alternative that can
 * carry secrets needs a branch there, as well as in kind and appendTerm. Printing collects the
 * text in a wiping buffer and copies it to a plain string once, at the end.
 */
#include "biscuit/term.hpp"

#include "base/hex.hpp"
#include "base/secret_bytes.hpp"
#include "biscuit/wiping.hpp"

namespace velthor::biscuit {

const char* termKindName(TermKind kind) noexcept {
    switch (kind) {
        case TermKind::variable: return "variable";
        case TermKind::integer: return "integer";
        case TermKind::string: return "string";
        case TermKind::date: return "date";
        case TermKind::bytes: return "bytes";
        case TermKind::boolean: return "bool";
        case TermKind::set: return "set";
        case TermKind::null: return "null";
        case TermKind::array: return "array";
        case TermKind::map: return "map";
    }
    // Reached only by a value outside the enumerators, such as a cast from a raw number.
    return "unknown";
}

// The factories name the alternative explicitly, so no implicit conversion can turn, say, a bool
// into an integer.
Term Term::text(std::string value) { return Term(std::in_place_type<std::string>, std::move(value)); }
Term Term::integer(std::int64_t value) { return Term(std::in_place_type<std::int64_t>, value); }
Term Term::bytes(Bytes value) { return Term(std::in_place_type<Bytes>, std::move(value)); }
Term Term::boolean(bool value) { return Term(std::in_place_type<bool>, value); }
Term Term::other(OtherTerm value) { return Term(std::in_place_type<OtherTerm>, std::move(value)); }

Term& Term::operator=(const Term& other) {
    if (this != &other) {
        // The old text is overwritten while its buffer is still owned; the assignment below may
        // release it. Without the self test, a term assigned to itself would lose its value.
        wipe();
        value_ = other.value_;
    }
    return *this;
}

Term& Term::operator=(Term&& other) noexcept {
    if (this != &other) {
        wipe();
        value_ = std::move(other.value_);
    }
    return *this;
}

Term::~Term() { wipe(); }

void Term::wipe() noexcept {
    if (auto* text = std::get_if<std::string>(&value_)) {
        base::secureWipe(*text);
    } else if (auto* data = std::get_if<Bytes>(&value_)) {
        base::secureWipe(*data);
    } else if (auto* other = std::get_if<OtherTerm>(&value_)) {
        base::secureWipe(other->payload);
    }
}

TermKind Term::kind() const noexcept {
    // The case numbers are positions in the Value variant, so reordering its alternatives means
    // changing them too. The last alternative carries its own kind.
    switch (value_.index()) {
        case 0: return TermKind::string;
        case 1: return TermKind::integer;
        case 2: return TermKind::bytes;
        case 3: return TermKind::boolean;
        default: return std::get<OtherTerm>(value_).kind;
    }
}

namespace {

// Text forms are built in wiping buffers: a term's text may be a secret, and
// a growing string leaves its earlier blocks behind.
void appendTerm(detail::WipedString& out, const Term& term) {
    if (const auto* text = term.asText()) {
        out += '"';
        out.append(*text);
        out += '"';
    } else if (const auto* number = term.asInteger()) {
        out += std::to_string(*number);
    } else if (const auto* flag = term.asBool()) {
        out += *flag ? "true" : "false";
    } else if (const auto* data = term.asBytes()) {
        out += "hex:";
        // Room for two digits per byte is made first and the encoder writes straight into it, so
        // no unwiped temporary holds the digits. For the bytes 0a ff in an empty buffer, start is
        // 4, the size grows to 8 and the text is hex:0aff.
        const std::size_t start = out.size();
        out.resize(start + 2 * data->size());
        base::encodeHexInto(*data, out.data() + start);
    } else {
        const OtherTerm& other = *term.asOther();
        switch (other.kind) {
            case TermKind::variable:
                out += '$';
                out += std::to_string(other.number);
                break;
            case TermKind::date:
                out += "<date ";
                out += std::to_string(other.number);
                out += '>';
                break;
            case TermKind::null: out += "null"; break;
            // Sets, arrays and maps print just their kind, such as <set>; their payload is not
            // shown.
            default:
                out += '<';
                out += termKindName(other.kind);
                out += '>';
                break;
        }
    }
}

// Copies by pointer and length because the two string types differ. The text is complete by now,
// so the plain string is made in one step and never grows.
std::string plainCopy(const detail::WipedString& text) { return std::string(text.data(), text.size()); }

}  // namespace

std::string Term::toString() const {
    detail::WipedString out;
    appendTerm(out, *this);
    return plainCopy(out);
}

std::string Fact::toString() const {
    // A fact without terms prints as its name and empty parentheses; with the text a and the
    // integer 5, right prints as right("a", 5).
    detail::WipedString out(name.data(), name.size());
    out.push_back('(');
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) out += ", ";
        appendTerm(out, terms[i]);
    }
    out.push_back(')');
    return plainCopy(out);
}

}  // namespace velthor::biscuit
