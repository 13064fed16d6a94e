#pragma once
// The one shape of this system's typed failures: an enumeration of cases, each
// with a fixed message. `errorText(code)`, found next to the enumeration by
// argument-dependent lookup, gives that message. Some cases carry a detail
// text; what() is then "<message>: <detail>". Callers compare cases (and
// details), never what(); neither message nor detail ever carries key material.

#include <stdexcept>
#include <string>
#include <utility>

namespace velthor::base {

template <typename CodeType>
class TypedError : public std::runtime_error {
public:
    using Code = CodeType;

    explicit TypedError(Code code) : std::runtime_error(std::string(errorText(code))), code_(code) {}
    TypedError(Code code, std::string detail)
        : std::runtime_error(detail.empty() ? std::string(errorText(code))
                                            : std::string(errorText(code)) + ": " + detail),
          code_(code),
          detail_(std::move(detail)) {}

    Code code() const noexcept { return code_; }
    // The case's detail text; empty for the cases that have none.
    const std::string& detail() const noexcept { return detail_; }

    friend bool operator==(const TypedError& a, const TypedError& b) noexcept {
        return a.code_ == b.code_ && a.detail_ == b.detail_;
    }

private:
    Code code_;
    std::string detail_;
};

}  // namespace velthor::base
