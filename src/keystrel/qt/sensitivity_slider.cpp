/*
 * Keeps a Qt slider and a bound value in step without feedback loops. Values are held as whole
 * positions, so 0.25 is position 2500. Changes made by the program go through `show`, which raises
 * `showing_` while Qt emits valueChanged, so `userMoved` returns before it writes. Moves by hand
 * and `moveTo` leave the flag down, and `userMoved` then snaps and writes the binding.
 */
#include "keystrel/qt/sensitivity_slider.hpp"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cassert>
#include <cmath>

#include "keystrel/sensitivity.hpp"

namespace velthor::keystrel::qt {

namespace {

// Snapping lands on the five stops: a quarter of the range per tick.
constexpr int kStopsPerUnit = 4;

// NaN needs its own test: `value < 0.0` is false for it, and `lround` gives no defined position
// for it.
double clampedToRange(double value) noexcept {
    if (std::isnan(value) || value < 0.0) {
        return 0.0;
    }
    return std::min(value, 1.0);
}

}  // namespace

SensitivitySlider::SensitivitySlider(SensitivityBinding binding, bool snapToTicks, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), binding_(std::move(binding)), snapToTicks_(snapToTicks) {
    setRange(0, kResolution);
    setTickInterval(kResolution / kStopsPerUnit);
    setTickPosition(QSlider::TicksBelow);
    // A snapping step has to be a full quarter: 100 positions up from 2500 would snap straight
    // back to 2500.
    setSingleStep(snapToTicks_ ? kResolution / kStopsPerUnit : kResolution / 100);
    setPageStep(kResolution / kStopsPerUnit);
    setAttribute(Qt::WA_MacSmallSize);
    show(binding_.get ? binding_.get() : 0.0);
    QObject::connect(this, &QAbstractSlider::valueChanged, this, [this](int position) { userMoved(position); });
}

void SensitivitySlider::update(SensitivityBinding binding, bool snapToTicks) {
    binding_ = std::move(binding);
    snapToTicks_ = snapToTicks;
    setSingleStep(snapToTicks_ ? kResolution / kStopsPerUnit : kResolution / 100);
    const double bound = binding_.get ? binding_.get() : 0.0;
    if (const auto target = sliderValueToShow(shownValue(), bound, snapToTicks_)) {
        show(*target);
    }
}

double SensitivitySlider::shownValue() const noexcept { return static_cast<double>(value()) / kResolution; }

void SensitivitySlider::moveTo(double value) {
    setValue(static_cast<int>(std::lround(clampedToRange(value) * kResolution)));
}

void SensitivitySlider::show(double value) {
    showing_ = true;
    setValue(static_cast<int>(std::lround(clampedToRange(value) * kResolution)));
    showing_ = false;
}

void SensitivitySlider::userMoved(int position) {
    if (showing_) {
        return;
    }
    assert(QThread::currentThread() == QCoreApplication::instance()->thread());
    if (snapToTicks_) {
        // Tick-mark values only: a move between marks lands on the nearest one.
        const double stop = nearestSensitivityStop(static_cast<double>(position) / kResolution);
        // Position 3000 gives the stop 0.25 and so 2500; returning after the nested call leaves
        // one write instead of two.
        const int snapped = static_cast<int>(std::lround(stop * kResolution));
        if (snapped != position) {
            setValue(snapped);  // comes back here with the snapped position
            return;
        }
    }
    if (binding_.set) {
        binding_.set(shownValue());
    }
}

}  // namespace velthor::keystrel::qt
