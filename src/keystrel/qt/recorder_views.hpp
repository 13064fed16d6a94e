#pragma once
// Recorder views: a recorder field bound two ways to a shortcut owned by the
// caller, and for continuous shortcuts the sensitivity slider with it. The
// caller configures the view with the setters and calls `update()` when its
// value changes (as a declarative view is re-rendered); an update is not
// applied while the field records. The field's changes reach the binding one
// turn of the event loop later, never inside the field's own event handling.
// A disabled view shows its field at half opacity and refuses input.

#include <QWidget>

#include <functional>
#include <optional>

#include "keystrel/qt/recorder_field.hpp"
#include "keystrel/sensitivity.hpp"

class QGraphicsOpacityEffect;
class QLabel;

namespace velthor::keystrel::qt {

class SensitivitySlider;

template <class Value>
struct ValueBinding {
    std::function<Value()> get;
    std::function<void(Value)> set;
};

// What both views keep for their field, applied at creation and at each update.
struct RecorderFieldSettings {
    QString placeholderText;
    QString recordingPlaceholderText;
    std::optional<QColor> textColor;
    std::optional<int> minimumWidth;
    ShortcutLabelStyle labelStyle = ShortcutLabelStyle::text;
};

class ShortcutRecorderView final : public QWidget {
public:
    ShortcutRecorderView(EventMonitorHost& monitors, ValueBinding<std::optional<DiscreteShortcut>> shortcut,
                         QWidget* parent = nullptr);

    RecorderFieldSettings& settings() noexcept { return settings_; }
    // Applies the binding's value and the settings, unless the field records.
    void update();
    ShortcutRecorderField& field() noexcept { return *field_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    ValueBinding<std::optional<DiscreteShortcut>> shortcut_;
    RecorderFieldSettings settings_{QStringLiteral("Record Shortcut"), QString::fromUtf8("Record shortcut\u2026"),
                                    std::nullopt, std::nullopt, ShortcutLabelStyle::text};
    ShortcutRecorderField* field_ = nullptr;
    QGraphicsOpacityEffect* opacity_ = nullptr;
};

class ContinuousShortcutRecorderView final : public QWidget {
public:
    ContinuousShortcutRecorderView(EventMonitorHost& monitors, ValueBinding<std::optional<ContinuousShortcut>> shortcut,
                                   QWidget* parent = nullptr);

    RecorderFieldSettings& settings() noexcept { return settings_; }
    void setSensitivityMode(SensitivityMode mode);
    // Lays the slider out below, left of or right of the field.
    void setSensitivityPosition(SensitivityPosition position);

    // Applies the binding, the settings and the slider; snaps a stored
    // sensitivity to its stop in the discrete mode (once). Also runs when
    // the view is shown.
    void update();

    double sensitivity() const noexcept { return sensitivity_; }
    ContinuousShortcutRecorderField& field() noexcept { return *field_; }
    SensitivitySlider& slider() noexcept { return *slider_; }

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void sliderWrote(double value);
    void normalizeSensitivity();
    void apply();
    void arrange();

    ValueBinding<std::optional<ContinuousShortcut>> shortcut_;
    RecorderFieldSettings settings_{QStringLiteral("Record Continuous"),
                                    QString::fromUtf8("Scroll / pinch / rotate\u2026"), std::nullopt, std::nullopt,
                                    ShortcutLabelStyle::text};
    SensitivityMode mode_ = SensitivityMode::discrete;
    SensitivityPosition position_ = SensitivityPosition::below;
    double sensitivity_ = 0;
    ContinuousShortcutRecorderField* field_ = nullptr;
    SensitivitySlider* slider_ = nullptr;
    QLabel* caption_ = nullptr;
    QWidget* sliderBox_ = nullptr;
    QGraphicsOpacityEffect* opacity_ = nullptr;
};

}  // namespace velthor::keystrel::qt
