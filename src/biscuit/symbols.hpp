#pragma once
// Symbol tables. Strings (predicate names and string terms) are written as
// indices: 0..27 name the default symbols, 1024 onwards the custom symbols that
// the blocks list; 28..1023 are never valid.
//
// First-party blocks share one table: the defaults, then each block's symbols
// in block order. A third-party block (one with an external signature) reads
// its strings from an isolated table: the defaults and its own symbols only;
// later blocks ignore its symbols.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velthor::biscuit {

inline constexpr std::uint64_t kFirstCustomSymbol = 1024;

// The 28 default symbols, at indices 0..27.
const std::array<std::string_view, 28>& defaultSymbols() noexcept;
std::optional<std::uint64_t> defaultSymbolIndex(std::string_view text) noexcept;

// Numbers the strings of a block being built: a default symbol keeps its
// default index and is never listed; any other string gets the next custom
// index (1024 + position in symbols()) at its first use.
//
// The strings are a block's texts, secrets among them: the interner wipes its
// copies when it is destroyed or assigned over.
class SymbolInterner {
public:
    SymbolInterner() = default;
    SymbolInterner(const SymbolInterner&) = default;
    SymbolInterner(SymbolInterner&&) noexcept = default;
    SymbolInterner& operator=(const SymbolInterner& other);
    SymbolInterner& operator=(SymbolInterner&& other) noexcept;
    ~SymbolInterner();

    std::uint64_t intern(std::string_view text);
    const std::vector<std::string>& symbols() const noexcept { return symbols_; }

private:
    // Looks strings up by view, so that a lookup copies nothing.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
    };

    void wipe() noexcept;

    std::vector<std::string> symbols_;
    std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> indices_;
};

// The table a block's strings are read from.
class SymbolTable {
public:
    // Appends a block's symbols. Fails with symbolOverlap when one repeats a
    // default symbol, a symbol already in the table or an earlier one of the
    // same list.
    void extend(std::span<const std::string_view> symbols);

    // Fails with invalidSymbol for 28..1023 and indices past the table.
    std::string_view resolve(std::uint64_t index) const;

    std::size_t customCount() const noexcept { return custom_.size(); }

private:
    std::vector<std::string_view> custom_;
    std::unordered_set<std::string_view> known_;
};

}  // namespace velthor::biscuit
