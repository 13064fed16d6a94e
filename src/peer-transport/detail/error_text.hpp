#pragma once
// The what() text of this module's error types: the case name, then ": " and
// the case's text when it has one. These texts never carry key material.

#include <string>

namespace velthor::fernhop::detail {

inline std::string errorText(const char* caseName, const std::string& detail) {
    std::string text = caseName;
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return text;
}

}  // namespace velthor::fernhop::detail
