#pragma once
// The approval card (420 wide) and the compact strip as Qt Widgets. They keep
// no state of their own: render() maps the card model (notch_card.hpp) of the
// state and moment onto widgets, rebuilding the main content only when what
// it shows changed; a one-second timer renders again with the clock, so the
// countdown steps and an expired request leaves. The grant card embeds the
// decision buttons (with key caps), the item choice, the access rows and the
// scope details of the approval surfaces and the SSH reuse controls of the
// settings. The countdown uses the card's locale (QWidget::locale). When the
// grant card is built and whenever the approver's editing revision changes
// while a group is edited, the card's scroll area ("notch.grant.scroll", at
// most 320 high) brings the item search field to its top edge.
//
// Object names: "notch.card"; header "notch.title", "notch.picker" (two
// pending or more), "notch.open", "notch.collapse"; content "notch.setup"
// (with "notch.setup.open"), "notch.empty", "notch.summary" (with
// "notch.summary.headline" or the SSH summary, and "notch.summary.review"),
// "notch.grant" (with "notch.grant.title", "notch.grant.model",
// "notch.grant.remaining", "notch.grant.path" for an access request, the SSH
// summary "notch.ssh" with "notch.ssh.key", "notch.ssh.detail",
// "notch.ssh.command", "notch.ssh.row.<label>", "notch.ssh.target", and
// "notch.grant.section", and "notch.grant.reuse": the settings' SSH reuse
// controls with the Shift hint, "ssh.reuse", "ssh.reuse.duration",
// "ssh.reuse.caption", "ssh.reuse.shift-hint"); the error block "notch.error"
// with "notch.error.message", "notch.error.dismiss", "notch.error.open".
//
// `rendered` hears the identity of the request the grant card draws when it
// first shows and whenever it changes, and none when the grant card goes (for
// another content, or when the card is hidden). A hidden card reports nothing
// more on its ticks until it shows again.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/notch/notch_card.hpp"
#include "app/notch/notch_controller.hpp"
#include "app/surfaces/approver_intents.hpp"
#include "app/surfaces/qt/shared_views.hpp"

class QComboBox;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace velthor::app::settings::qt {
class SSHApprovalReuseControlsView;
}  // namespace velthor::app::settings::qt

namespace velthor::app::surfaces::qt {
class GrantDecisionButtons;
class ReferenceMatchingView;
}  // namespace velthor::app::surfaces::qt

namespace velthor::app::notch::qt {

struct NotchCardActions {
    std::function<void()> openApp;
    std::function<void()> compact;
    std::function<void(std::optional<Identity>)> rendered;
};

class NotchCardView final : public QWidget {
public:
    NotchCardView(surfaces::qt::ApproverRead read, surfaces::ApproverIntents& intents, NotchCardActions actions,
                  QWidget* parent = nullptr);

    // Fractional seconds since 1970 (the system clock unless set).
    void setClock(std::function<double()> now) { now_ = std::move(now); }
    // Whether this card shows the approver's errors (true unless set).
    void setShowsError(std::function<bool()> showsError) { showsError_ = std::move(showsError); }
    void render();
    const NotchCardModel& model() const noexcept { return model_; }
    // 420 wide, as tall as the content wants.
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    QWidget* grantContent(QWidget* parent);
    QWidget* summaryContent(const CardSummaryModel& summary, QWidget* parent);
    void report(std::optional<Identity> identity);
    void revealSearch(const approver::ReferenceMatchingState& matching);

    surfaces::qt::ApproverRead read_;
    surfaces::ApproverIntents& intents_;
    NotchCardActions actions_;
    std::function<double()> now_;
    std::function<bool()> showsError_;
    NotchCardModel model_;
    bool built_ = false;
    bool hidden_ = false;  // hidden after it was shown
    std::optional<Identity> reported_;
    QComboBox* picker_;
    QVBoxLayout* contentLayout_;
    QWidget* content_ = nullptr;
    QWidget* error_ = nullptr;
    QPointer<surfaces::qt::GrantDecisionButtons> buttons_;
    QPointer<surfaces::qt::ReferenceMatchingView> matching_;
    QPointer<surfaces::qt::GrowingScrollArea> scroll_;
    // The editing revision the scroll reaction last ran for (none: not yet
    // for the grant card shown).
    std::optional<std::uint64_t> revealedRevision_;
    QPointer<settings::qt::SSHApprovalReuseControlsView> reuse_;
    QTimer* tick_;
};

// The SSH summary block (also the summary of an SSH request).
QWidget* makeSSHSummary(const approver::SSHRequestPresentation& summary, QWidget* parent);

// One side of the compact strip: the "lock.shield" symbol, or the count of
// pending requests ("notch.compact.count"); a click runs `show`.
class NotchCompactView final : public QWidget {
public:
    NotchCompactView(surfaces::qt::ApproverRead read, std::function<void()> show, bool showsCount,
                     QWidget* parent = nullptr);
    void setClock(std::function<double()> now) { now_ = std::move(now); }
    void render();
    QPushButton* button() const noexcept { return button_; }

private:
    surfaces::qt::ApproverRead read_;
    bool showsCount_;
    std::function<double()> now_;
    QPushButton* button_;
};

}  // namespace velthor::app::notch::qt
