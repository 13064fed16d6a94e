#pragma once
// Typed platform failures: one enumeration of cases per area, compared by case, never by text.

#include <stdexcept>
#include <string>

namespace velthor::platform {

template <typename Code>
class PlatformError : public std::runtime_error {
public:
    using CodeType = Code;

    PlatformError(Code code, const std::string& what, int systemError = 0)
        : std::runtime_error(what), code_(code), systemError_(systemError) {}

    Code code() const noexcept { return code_; }
    // The errno value that caused the failure, 0 when none did.
    int systemError() const noexcept { return systemError_; }

private:
    Code code_;
    int systemError_;
};

}  // namespace velthor::platform
