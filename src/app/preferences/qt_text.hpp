#pragma once
// UTF-8 text of the models as Qt text.

#include <QString>

#include <string_view>

namespace velthor::app::preferences {

inline QString qtText(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

}  // namespace velthor::app::preferences
