#pragma once
// Terms and facts as the token layer reads and writes them. Text, integer,
// byte-string and boolean terms are the values a token of ours carries; every
// other kind is kept as an opaque Other term (its kind and its encoded payload)
// so that callers can see and reject it. Facts compare by resolved values, never
// by symbol indices.
//
// Term values may be secrets (realm responses carry vault item values and SSH
// private keys), so a term overwrites its text or bytes when it is destroyed
// or assigned over.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velthor::biscuit {

using Bytes = std::vector<std::uint8_t>;

// Term kinds, with the field numbers of the wire form as raw values.
enum class TermKind : std::uint8_t {
    variable = 1,
    integer = 2,
    string = 3,
    date = 4,
    bytes = 5,
    boolean = 6,
    set = 7,
    null = 8,
    array = 9,
    map = 10,
};

const char* termKindName(TermKind kind) noexcept;

// A term of a kind the layer does not model: a variable or date (number), or a
// set, null, array or map (the nested message bytes as received).
struct OtherTerm {
    TermKind kind = TermKind::null;
    std::uint64_t number = 0;
    Bytes payload;

    auto operator<=>(const OtherTerm&) const = default;
};

class Term {
public:
    static Term text(std::string value);
    static Term integer(std::int64_t value);
    static Term bytes(Bytes value);
    static Term boolean(bool value);
    static Term other(OtherTerm value);

    Term(const Term&) = default;
    Term(Term&&) noexcept = default;
    Term& operator=(const Term& other);
    Term& operator=(Term&& other) noexcept;
    ~Term();

    TermKind kind() const noexcept;

    // Null when the term is of another kind.
    const std::string* asText() const noexcept { return std::get_if<std::string>(&value_); }
    const std::int64_t* asInteger() const noexcept { return std::get_if<std::int64_t>(&value_); }
    const Bytes* asBytes() const noexcept { return std::get_if<Bytes>(&value_); }
    const bool* asBool() const noexcept { return std::get_if<bool>(&value_); }
    const OtherTerm* asOther() const noexcept { return std::get_if<OtherTerm>(&value_); }

    // Datalog text form: a string between double quotes (its text as is, the
    // way the token format prints it), a byte string as "hex:" and lowercase
    // hexadecimal, an integer in decimal, true or false. Other kinds print as a
    // diagnostic placeholder ("$<index>", "<date N>", "null", "<set>", ...).
    // The returned text is the caller's to wipe.
    std::string toString() const;

    auto operator<=>(const Term&) const = default;

private:
    using Value = std::variant<std::string, std::int64_t, Bytes, bool, OtherTerm>;
    template <typename T, typename Arg>
    Term(std::in_place_type_t<T> type, Arg&& value) : value_(type, std::forward<Arg>(value)) {}
    void wipe() noexcept;

    Value value_;
};

struct Fact {
    std::string name;
    std::vector<Term> terms;

    // name(term, term, ...); the caller's to wipe.
    std::string toString() const;

    auto operator<=>(const Fact&) const = default;
};

}  // namespace velthor::biscuit
