/*
 * Ties a recorder field to a shortcut owned by the caller, in both directions. Towards the field,
 * an update reads the binding and passes on its value and the settings, but leaves these alone
 * while the field records. Towards the caller, the field's change callback queues the binding's
 * setter. The continuous view also holds one sensitivity that the slider, the bound shortcut and
 * the next recording share: it is brought in line with the binding first and then passed to the
 * slider and the field.
 */
#include "keystrel/qt/recorder_views.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QFont>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPointer>
#include <QTimer>

#include <cmath>

#include "keystrel/qt/sensitivity_slider.hpp"

namespace velthor::keystrel::qt {

namespace {

// Smaller differences count as equal, so rounding alone never causes a write to the binding.
constexpr double kSensitivityTolerance = 0.001;

// Without a minimum width in the settings the field keeps the width it has, which is its own
// default until one has been given.
void applySettings(RecorderFieldBase& field, const RecorderFieldSettings& settings) {
    field.setDefaultPlaceholder(settings.placeholderText);
    field.setRecordingPlaceholder(settings.recordingPlaceholderText);
    field.setFieldTextColor(settings.textColor);
    field.setLabelStyle(settings.labelStyle);
    if (settings.minimumWidth) {
        field.setMinimumWidth(*settings.minimumWidth);
    }
}

// The first call creates the effect, and the view takes ownership of it. Callers store the
// returned pointer and pass it in again, so later calls change only the opacity. isEnabled is also
// false when a parent is disabled.
QGraphicsOpacityEffect* halfOpacityWhenDisabled(QWidget& view, QGraphicsOpacityEffect* effect) {
    if (effect == nullptr) {
        effect = new QGraphicsOpacityEffect(&view);
        view.setGraphicsEffect(effect);
    }
    effect->setOpacity(view.isEnabled() ? 1.0 : 0.5);
    return effect;
}

// The field's change, handed to the binding one turn of the event loop later.
template <class Value>
void writeLater(QWidget& view, const ValueBinding<Value>& binding, Value value) {
    // The view is the timer's context object, so the write is dropped if the view is destroyed
    // first. Setter and value are copied into the lambda, since the references may be stale by
    // then.
    QTimer::singleShot(0, &view, [set = binding.set, value = std::move(value)] {
        if (set) set(value);
    });
}

// Clamping comes first, so the search for the nearest stop starts from a value in range. In the
// discrete mode 0.37 becomes 0.25; in the continuous mode it stays 0.37.
double snappedSensitivity(double value, SensitivityMode mode) {
    const double clamped = clampSensitivity(value);
    return mode == SensitivityMode::discrete ? nearestSensitivityStop(clamped) : clamped;
}

}  // namespace

// ---- Discrete ----

ShortcutRecorderView::ShortcutRecorderView(EventMonitorHost& monitors,
                                           ValueBinding<std::optional<DiscreteShortcut>> shortcut, QWidget* parent)
    : QWidget(parent), shortcut_(std::move(shortcut)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    field_ = new ShortcutRecorderField(monitors, this);
    layout->addWidget(field_);
    field_->onShortcutChange = [this](const std::optional<DiscreteShortcut>& value) {
        writeLater(*this, shortcut_, value);
    };
    update();
}

void ShortcutRecorderView::update() {
    // A skipped update is not remembered: the caller has to call again after the recording to
    // bring in the value.
    if (field_->isRecording()) {
        return;
    }
    field_->setShortcut(shortcut_.get ? shortcut_.get() : std::nullopt);
    applySettings(*field_, settings_);
    opacity_ = halfOpacityWhenDisabled(*this, opacity_);
}

void ShortcutRecorderView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // Follows the enabled state directly, so the opacity is right even while a recording makes
        // update return early.
        opacity_ = halfOpacityWhenDisabled(*this, opacity_);
    }
}

// ---- Continuous ----

ContinuousShortcutRecorderView::ContinuousShortcutRecorderView(
    EventMonitorHost& monitors, ValueBinding<std::optional<ContinuousShortcut>> shortcut, QWidget* parent)
    : QWidget(parent), shortcut_(std::move(shortcut)) {
    const auto bound = shortcut_.get ? shortcut_.get() : std::nullopt;
    // Taken as stored, without snapping. The mode is discrete until the caller can set it, so
    // snapping here would turn a 0.37 meant for the continuous mode into 0.25.
    sensitivity_ = bound ? bound->sensitivity() : 0.0;

    field_ = new ContinuousShortcutRecorderField(monitors, this);
    field_->onShortcutChange = [this](const std::optional<ContinuousShortcut>& value) {
        writeLater(*this, shortcut_, value);
    };
    slider_ = new SensitivitySlider(
        SensitivityBinding{.get = [this] { return sensitivity_; }, .set = [this](double value) { sliderWrote(value); }},
        mode_ == SensitivityMode::discrete, this);
    slider_->setFixedSize(130, 18);
    caption_ = new QLabel(QStringLiteral("Sensitivity"), this);
    QFont small = caption_->font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    caption_->setFont(small);
    caption_->setForegroundRole(QPalette::PlaceholderText);
    caption_->setAlignment(Qt::AlignHCenter);
    arrange();
    apply();  // the stored sensitivity is normalised when the view is shown
}

void ContinuousShortcutRecorderView::setSensitivityMode(SensitivityMode mode) {
    // The update normalises at once, so a change to the discrete mode can write the binding. Going
    // back to the continuous mode does not restore the earlier value.
    mode_ = mode;
    update();
}

void ContinuousShortcutRecorderView::setSensitivityPosition(SensitivityPosition position) {
    if (position != position_) {
        position_ = position;
        arrange();
    }
}

void ContinuousShortcutRecorderView::arrange() {
    // A widget accepts no second layout while it has one, so the old one goes first. This deletes
    // the nested slider column too but not the widgets, which are children of the view. On the
    // first call there is none and the delete does nothing.
    delete layout();
    if (position_ == SensitivityPosition::below) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->addWidget(field_, 0, Qt::AlignHCenter);
        auto* sliderColumn = new QVBoxLayout();
        sliderColumn->setSpacing(2);
        sliderColumn->addWidget(slider_, 0, Qt::AlignHCenter);
        sliderColumn->addWidget(caption_, 0, Qt::AlignHCenter);
        column->addLayout(sliderColumn);
        caption_->show();
    } else {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        if (position_ == SensitivityPosition::left) {
            row->addWidget(slider_, 0, Qt::AlignVCenter);
            row->addWidget(field_, 0, Qt::AlignVCenter);
        } else {
            row->addWidget(field_, 0, Qt::AlignVCenter);
            row->addWidget(slider_, 0, Qt::AlignVCenter);
        }
        // The row does not contain the caption, which would otherwise stay visible at its last
        // place.
        caption_->hide();
    }
}

void ContinuousShortcutRecorderView::sliderWrote(double value) {
    const double v = snappedSensitivity(value, mode_);
    // Stored before the setter runs, so a caller that reacts by updating the view already meets
    // the new value.
    sensitivity_ = v;
    if (const auto bound = shortcut_.get ? shortcut_.get() : std::nullopt) {
        if (shortcut_.set) {
            // Written at once, unlike the field's changes; kind and modifiers are kept.
            shortcut_.set(ContinuousShortcut(bound->kind(), bound->modifiers(), v));
        }
    }
    update();  // the new state reaches the field (the next picked kind takes it)
}

void ContinuousShortcutRecorderView::normalizeSensitivity() {
    const auto bound = shortcut_.get ? shortcut_.get() : std::nullopt;
    // With no shortcut bound, the sensitivity set by the slider stays for the next recording.
    if (!bound) {
        return;
    }
    const double v = snappedSensitivity(bound->sensitivity(), mode_);
    // The view's own value and the bound one are compared separately. A bound 0.37 snaps to 0.25
    // and is written back; once the caller has stored that, the next pass finds no difference and
    // writes nothing.
    if (std::abs(v - sensitivity_) > kSensitivityTolerance) {
        sensitivity_ = v;
    }
    if (std::abs(v - bound->sensitivity()) > kSensitivityTolerance && shortcut_.set) {
        shortcut_.set(ContinuousShortcut(bound->kind(), bound->modifiers(), v));
    }
}

void ContinuousShortcutRecorderView::update() {
    normalizeSensitivity();
    apply();
}

void ContinuousShortcutRecorderView::apply() {
    // The slider is refreshed during a recording too; only the field has to wait.
    slider_->update(
        SensitivityBinding{.get = [this] { return sensitivity_; }, .set = [this](double value) { sliderWrote(value); }},
        mode_ == SensitivityMode::discrete);
    if (!field_->isRecording()) {
        field_->setLastSensitivity(sensitivity_);
        field_->setShortcut(shortcut_.get ? shortcut_.get() : std::nullopt);
        applySettings(*field_, settings_);
    }
    opacity_ = halfOpacityWhenDisabled(*this, opacity_);
}

void ContinuousShortcutRecorderView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        opacity_ = halfOpacityWhenDisabled(*this, opacity_);
    }
}

void ContinuousShortcutRecorderView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // By now the caller has had the chance to choose the mode, so a stored value is snapped only
    // if the discrete mode still holds.
    update();
}

}  // namespace velthor::keystrel::qt
