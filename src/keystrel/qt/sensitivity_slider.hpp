#pragma once
// The sensitivity slider: a horizontal slider over 0 to 1 with five tick marks
// below the bar, bound two ways to a sensitivity owned by the view that uses
// it. The view pushes its binding and the snapping choice in with `update`;
// the slider never writes the binding on its own, only when the user moves it.

#include <QSlider>

#include <functional>

namespace velthor::keystrel::qt {

struct SensitivityBinding {
    std::function<double()> get;
    std::function<void(double)> set;
};

class SensitivitySlider final : public QSlider {
public:
    // Shows the binding's value as it is (neither clamped nor snapped) and
    // takes the snapping choice.
    SensitivitySlider(SensitivityBinding binding, bool snapToTicks, QWidget* parent = nullptr);

    // Takes the current binding and snapping choice; moves the shown value only
    // when it is more than 0.001 away from the value to show (the nearest stop
    // when snapping). Never writes the binding.
    void update(SensitivityBinding binding, bool snapToTicks);

    // The value the slider shows, 0 to 1.
    double shownValue() const noexcept;
    bool snapsToTicks() const noexcept { return snapToTicks_; }

    // What a user's move to `value` does: the slider keeps it within 0 to 1 and,
    // when snapping, on a tick mark, and writes it into the binding.
    void moveTo(double value);

private:
    // The slider's integer positions per unit of sensitivity (the shown value
    // is a position divided by this).
    static constexpr int kResolution = 10'000;

    void show(double value);
    void userMoved(int position);

    SensitivityBinding binding_;
    bool snapToTicks_ = false;
    bool showing_ = false;
};

}  // namespace velthor::keystrel::qt
