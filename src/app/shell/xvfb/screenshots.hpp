#pragma once
// What the desktop tests read of a screenshot.

#include <QImage>

#include <cstddef>
#include <set>

namespace velthor::app::shell::xvfb::testing {

// Colours of every other pixel of every other row: a drawn window has text,
// borders and a selection, so many; a blank one has one or two.
inline std::size_t distinctColours(const QImage& image) {
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    }
    return colours.size();
}

}  // namespace velthor::app::shell::xvfb::testing
