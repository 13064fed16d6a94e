#include "biscuit/term.hpp"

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
    return "unknown";
}

Term Term::text(std::string value) { return Term(Value(std::in_place_type<std::string>, std::move(value))); }
Term Term::integer(std::int64_t value) { return Term(Value(std::in_place_type<std::int64_t>, value)); }
Term Term::bytes(Bytes value) { return Term(Value(std::in_place_type<Bytes>, std::move(value))); }
Term Term::boolean(bool value) { return Term(Value(std::in_place_type<bool>, value)); }
Term Term::other(OtherTerm value) { return Term(Value(std::in_place_type<OtherTerm>, std::move(value))); }

TermKind Term::kind() const noexcept {
    switch (value_.index()) {
        case 0: return TermKind::string;
        case 1: return TermKind::integer;
        case 2: return TermKind::bytes;
        case 3: return TermKind::boolean;
        default: return std::get<OtherTerm>(value_).kind;
    }
}

std::string Term::toString() const {
    if (const auto* text = asText()) return "\"" + *text + "\"";
    if (const auto* number = asInteger()) return std::to_string(*number);
    if (const auto* flag = asBool()) return *flag ? "true" : "false";
    if (const auto* data = asBytes()) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out = "hex:";
        out.reserve(4 + 2 * data->size());
        for (std::uint8_t byte : *data) {
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0f]);
        }
        return out;
    }
    const auto& other = std::get<OtherTerm>(value_);
    std::string out;
    switch (other.kind) {
        case TermKind::variable:
            out = "$";
            out += std::to_string(other.number);
            break;
        case TermKind::date:
            out = "<date ";
            out += std::to_string(other.number);
            out += '>';
            break;
        case TermKind::null: out = "null"; break;
        default:
            out = "<";
            out += termKindName(other.kind);
            out += '>';
            break;
    }
    return out;
}

std::string Fact::toString() const {
    std::string out = name;
    out.push_back('(');
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) out += ", ";
        out += terms[i].toString();
    }
    out.push_back(')');
    return out;
}

}  // namespace velthor::biscuit
