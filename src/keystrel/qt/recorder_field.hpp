#pragma once
// The recorder fields: line edits that never take typed text. Taking the
// focus starts a recording: the field monitors input through the event
// monitor host (the application event filter of KeystrelQt), hands each
// event to its recorder logic and carries out the answer; the result shows as
// text, or in the compact style as a shortcut label inside the field. Only one
// field records at a time (the shared registry cancels the previous one), and
// while any field records the shared dispatcher fires no shortcut.
//
// ShortcutRecorderField records a discrete shortcut of one or more steps and
// ends one second after the last step; ContinuousShortcutRecorderField records
// a scroll direction, pinch or rotation, or takes one from its kind menu.

#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>

#include "keystrel/recorder.hpp"
#include "keystrel/shortcut_display.hpp"
#include "keystrel/shortcut_event_dispatcher.hpp"
#include "keystrel/shortcut_recording.hpp"

class QMenu;
class QToolButton;

namespace velthor::keystrel::qt {

class ShortcutLabel;

class RecorderFieldBase : public QLineEdit, public ActiveShortcutRecorder {
public:
    ~RecorderFieldBase() override;

    int minimumWidth() const noexcept { return minimumWidth_; }
    void setMinimumWidth(int width);
    ShortcutLabelStyle labelStyle() const noexcept { return labelStyle_; }
    void setLabelStyle(ShortcutLabelStyle style);
    const QString& defaultPlaceholder() const noexcept { return defaultPlaceholder_; }
    void setDefaultPlaceholder(QString text);
    const QString& recordingPlaceholder() const noexcept { return recordingPlaceholder_; }
    void setRecordingPlaceholder(QString text) { recordingPlaceholder_ = std::move(text); }
    // The text colour (none: the palette's).
    void setFieldTextColor(std::optional<QColor> color);

    bool isRecording() const noexcept { return recording_; }
    void startRecording();
    void stopRecording();
    void cancelRecording() override;

    // The shortcut label shown in the compact style (hidden otherwise).
    const ShortcutLabel& compactLabel() const noexcept { return *label_; }
    // The cancel (clear) button, shown while a shortcut is shown.
    const QToolButton& cancelButton() const noexcept { return *cancelButton_; }

    QSize sizeHint() const override;

protected:
    RecorderFieldBase(EventMonitorHost& monitors, EventMask mask, QString defaultPlaceholder,
                      QString recordingPlaceholder, QWidget* parent);

    // Subclass hooks.
    virtual std::optional<Shortcut> displayedShortcut() const = 0;
    virtual void recordingWillBegin() {}
    virtual void recordingDidEnd() {}
    virtual void clearShortcut() = 0;
    virtual RecorderAnswer handleRecordingEvent(const Event& event, PointerPlace place) = 0;
    virtual void finishRecordingOnResign() { stopRecording(); }
    virtual void shortcutPresenceDidChange(bool shown) { (void)shown; }
    virtual void reportChange() = 0;

    void refreshDisplay();
    // Shows these elements (compact) or this text (text style).
    void showElements(std::vector<ShortcutDisplayElement> elements, const std::string& text);
    // Stops recording and gives up the focus.
    void endByUser();
    // Carries out an answer of the recorder logic; true when the event passes on.
    bool carryOut(const RecorderAnswer& answer);

    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool monitored(const Event& event);
    PointerPlace pointerPlace() const;
    void placeChildren();

    EventMonitorHost& monitors_;
    EventMask mask_;
    int minimumWidth_ = 160;
    ShortcutLabelStyle labelStyle_ = ShortcutLabelStyle::text;
    QString defaultPlaceholder_;
    QString recordingPlaceholder_;
    bool recording_ = false;
    bool startingRecording_ = false;
    EventMonitorHost::Token monitor_;
    ShortcutLabel* label_ = nullptr;
    QToolButton* cancelButton_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ShortcutRecorderField final : public RecorderFieldBase {
public:
    explicit ShortcutRecorderField(EventMonitorHost& monitors, QWidget* parent = nullptr);

    const std::optional<DiscreteShortcut>& shortcut() const noexcept { return recorder_.shortcut(); }
    // Shows the shortcut; never reported through the change callback.
    void setShortcut(std::optional<DiscreteShortcut> shortcut);
    std::function<void(const std::optional<DiscreteShortcut>&)> onShortcutChange;

    // The quiet time after the last step at which the recording ends.
    std::chrono::milliseconds recordingTimeout{1000};
    bool timeoutPending() const { return timeout_.isActive(); }

    void cancelRecording() override;

protected:
    std::optional<Shortcut> displayedShortcut() const override;
    void recordingWillBegin() override;
    void recordingDidEnd() override;
    void clearShortcut() override;
    RecorderAnswer handleRecordingEvent(const Event& event, PointerPlace place) override;
    void finishRecordingOnResign() override;
    void reportChange() override;

private:
    void showProgress();
    void timeoutElapsed();

    DiscreteRecorder recorder_;
    QTimer timeout_;
};

class ContinuousShortcutRecorderField final : public RecorderFieldBase {
public:
    explicit ContinuousShortcutRecorderField(EventMonitorHost& monitors, QWidget* parent = nullptr);

    const std::optional<ContinuousShortcut>& shortcut() const noexcept { return recorder_.shortcut(); }
    void setShortcut(std::optional<ContinuousShortcut> shortcut);
    double lastSensitivity() const noexcept { return recorder_.lastSensitivity(); }
    void setLastSensitivity(double value) noexcept { recorder_.setLastSensitivity(value); }
    std::function<void(const std::optional<ContinuousShortcut>&)> onShortcutChange;

    // The kind picked, with these modifiers (the menu passes the keyboard's).
    void selectContinuousKind(ContinuousKind kind, ModifierFlags modifiers);
    // The kind menu as the chevron shows it (the caller owns it).
    QMenu* makeKindMenu();
    const QToolButton& chevronButton() const noexcept { return *chevron_; }

protected:
    std::optional<Shortcut> displayedShortcut() const override;
    void recordingWillBegin() override;
    void recordingDidEnd() override;
    void clearShortcut() override;
    RecorderAnswer handleRecordingEvent(const Event& event, PointerPlace place) override;
    void shortcutPresenceDidChange(bool shown) override;
    void reportChange() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showKindMenu();

    ContinuousRecorder recorder_;
    QToolButton* chevron_ = nullptr;
};

}  // namespace velthor::keystrel::qt
