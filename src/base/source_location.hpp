#pragma once
// base::SourceLocation: the file and line of a call site, taken as a default
// argument (`SourceLocation where = SourceLocation::current()`).
//
// std::source_location is used where the standard library provides it. With
// libstdc++ 12, <source_location> declares nothing under clang 14 (it needs
// __builtin_source_location, which clang gained later); there the file and line
// builtins, which both compilers evaluate at the outermost call site of a
// default argument, take its place.
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace velthor::base {

class SourceLocation {
public:
    constexpr SourceLocation() noexcept = default;

#if defined(__cpp_lib_source_location)
    static constexpr SourceLocation current(std::source_location where = std::source_location::current()) noexcept {
        return SourceLocation(where.file_name(), where.line());
    }
#else
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE()) noexcept {
        return SourceLocation(file, line);
    }
#endif

    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }

private:
    constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}

    const char* file_ = "";
    unsigned line_ = 0;
};

}  // namespace velthor::base
