/*
 * Maps strings to symbol indices when a block is written and back when one is read. SymbolInterner
 * hands out indices and owns wiped copies of the strings, while SymbolTable keeps only views, so
 * the buffer behind them must outlive the table. Both treat the default symbols as taken: the
 * interner reuses their indices, and the table refuses a block that lists one again.
 */
#include "biscuit/symbols.hpp"

#include "biscuit/error.hpp"
#include "biscuit/wiping.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::biscuit {

namespace {

constexpr std::array<std::string_view, 28> kDefaults = {
    "read",      "write",    "resource", "operation", "right",  "time",       "role",
    "owner",     "tenant",   "namespace", "user",     "team",   "service",    "admin",
    "email",     "group",    "member",   "ip_address", "client", "client_ip", "domain",
    "path",      "version",  "cluster",  "node",      "hostname", "nonce",    "query",
};

// Built on first use and never freed, so lookups stay valid even while other statics are being
// destroyed.
const std::unordered_map<std::string_view, std::uint64_t>& defaultIndex() {
    static const auto* table = [] {
        auto* map = new std::unordered_map<std::string_view, std::uint64_t>();
        for (std::size_t i = 0; i < kDefaults.size(); ++i) map->emplace(kDefaults[i], i);
        return map;
    }();
    return *table;
}

}  // namespace

const std::array<std::string_view, 28>& defaultSymbols() noexcept { return kDefaults; }

std::optional<std::uint64_t> defaultSymbolIndex(std::string_view text) noexcept {
    const auto& table = defaultIndex();
    if (auto it = table.find(text); it != table.end()) return it->second;
    return std::nullopt;
}

SymbolInterner& SymbolInterner::operator=(const SymbolInterner& other) {
    if (this != &other) {
        // Wiping comes before the assignment, which may free the old buffers with their text still
        // in them. The self-assignment test keeps this from erasing the value being copied.
        wipe();
        symbols_ = other.symbols_;
        indices_ = other.indices_;
    }
    return *this;
}

SymbolInterner& SymbolInterner::operator=(SymbolInterner&& other) noexcept {
    if (this != &other) {
        wipe();
        symbols_ = std::move(other.symbols_);
        indices_ = std::move(other.indices_);
    }
    return *this;
}

SymbolInterner::~SymbolInterner() { wipe(); }

void SymbolInterner::wipe() noexcept {
    for (std::string& symbol : symbols_) base::secureWipe(symbol);
    // Map keys are const while in the map; an extracted node hands its key out
    // for writing.
    while (!indices_.empty()) {
        auto node = indices_.extract(indices_.begin());
        base::secureWipe(node.key());
    }
}

std::uint64_t SymbolInterner::intern(std::string_view text) {
    if (auto index = defaultSymbolIndex(text)) return *index;
    if (auto it = indices_.find(text); it != indices_.end()) return it->second;
    // Taken before the append, while size() is still the new string's position: the first custom
    // string gets 1024, the second 1025.
    const std::uint64_t index = kFirstCustomSymbol + symbols_.size();
    detail::appendWiped(symbols_, text);
    indices_.emplace(text, index);
    return index;
}

void SymbolTable::extend(std::span<const std::string_view> symbols) {
    for (auto symbol : symbols) {
        // The insert doubles as the duplicate test, within this list and against earlier blocks.
        // Symbols ahead of the offending one stay in the table when this throws.
        if (defaultSymbolIndex(symbol) || !known_.insert(symbol).second) {
            throw BiscuitError(BiscuitErrorCode::symbolOverlap);
        }
        custom_.push_back(symbol);
    }
}

std::string_view SymbolTable::resolve(std::uint64_t index) const {
    if (index < kDefaults.size()) return kDefaults[index];
    // The lower bound is tested first because the unsigned subtraction would wrap below 1024. With
    // two custom symbols, 1024 and 1025 resolve and 1026 throws.
    if (index >= kFirstCustomSymbol && index - kFirstCustomSymbol < custom_.size()) {
        return custom_[index - kFirstCustomSymbol];
    }
    throw BiscuitError(BiscuitErrorCode::invalidSymbol);
}

}  // namespace velthor::biscuit
