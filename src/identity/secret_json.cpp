#include "identity/secret_json.hpp"

#include <ostream>
#include <streambuf>
#include <vector>

namespace velthor::identity {
namespace {

// A stream buffer that appends to wiping storage, so that growing the text
// never leaves an unwiped copy behind.
class SecretStreamBuffer final : public std::streambuf {
public:
    explicit SecretStreamBuffer(base::SecretBytes& out) : out_(out) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const auto byte = static_cast<std::uint8_t>(traits_type::to_char_type(c));
        out_.append(std::span<const std::uint8_t>(&byte, 1));
        return c;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        out_.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text),
                                                  static_cast<std::size_t>(count)));
        return count;
    }

private:
    base::SecretBytes& out_;
};

}  // namespace

void wipeJsonStrings(schema::Json& value) noexcept {
    // The tree may come from input not yet authenticated and be nested as deep
    // as its size allows: walked with a stack of its own, not by recursion.
    // (Like the JSON library's own destructor, a failed allocation here ends
    // the process.)
    std::vector<schema::Json*> pending{&value};
    while (!pending.empty()) {
        schema::Json& current = *pending.back();
        pending.pop_back();
        if (current.is_string()) {
            base::secureWipe(current.get_ref<std::string&>());
        } else if (current.is_structured()) {
            for (auto& element : current) pending.push_back(&element);
        }
    }
}

base::SecretBytes dumpSecretJson(const schema::Json& value) {
    base::SecretBytes text;
    SecretStreamBuffer buffer(text);
    std::ostream stream(&buffer);
    // A failed append must not end in a silently short text.
    stream.exceptions(std::ios::badbit);
    try {
        // Compact, UTF-8 kept as is, invalid UTF-8 refused: the shared codec's
        // settings.
        stream << value;
    } catch (const schema::Json::type_error&) {
        throw schema::JsonEncodingError("A text value is not valid UTF-8 and cannot be written as JSON.");
    }
    return text;
}

}  // namespace velthor::identity
