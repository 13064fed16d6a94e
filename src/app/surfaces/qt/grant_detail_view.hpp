#pragma once
// The detail pane of one request (pending, or ended with its history entry):
// the sections of the grant detail model in order, each under its title
// ("detail.section.<name>"), in a scroll area without scroll bars, and for a
// pending request the decision bar pinned below with the decision buttons
// (decision_buttons.hpp, without key caps). The SSH reuse section holds the
// settings' reuse controls without the Shift hint. render() rebuilds the
// sections only when what they show changed (the reuse controls, the decision
// buttons and the item choice render the state every time); the embedded
// reference matching view is kept across rebuilds.

#include <QPointer>
#include <QWidget>

#include <optional>

#include "app/surfaces/qt/decision_buttons.hpp"
#include "app/surfaces/qt/shared_views.hpp"

class QScrollArea;
class QVBoxLayout;

namespace velthor::app::settings::qt {
class SSHApprovalReuseControlsView;
}  // namespace velthor::app::settings::qt

namespace velthor::app::surfaces::qt {

class ReferenceMatchingView;

class GrantDetailView final : public QWidget {
public:
    GrantDetailView(approver::ApproverGrantDetail grant, std::optional<schema::RealmRequestHistoryEntry> history,
                    bool decisionActionsEnabled, ApproverRead read, ApproverIntents& intents, QWidget* parent = nullptr);

    void render(const approver::ApproverState& state);
    const approver::ApproverGrantDetail& grant() const noexcept { return grant_; }
    const std::optional<schema::RealmRequestHistoryEntry>& history() const noexcept { return history_; }
    ReferenceMatchingView* matchingView() const noexcept { return matching_; }
    // The SSH reuse section's controls (none without that section).
    settings::qt::SSHApprovalReuseControlsView* reuseControls() const noexcept;

private:
    struct Shown {
        GrantDetailModel detail;
        AccessScopeModel access;
        bool operator==(const Shown&) const = default;
    };
    void rebuild(const Shown& shown);

    approver::ApproverGrantDetail grant_;
    std::optional<schema::RealmRequestHistoryEntry> history_;
    bool decisionActionsEnabled_;
    ApproverRead read_;
    ApproverIntents& intents_;
    std::optional<Shown> shown_;
    QScrollArea* scroll_;
    QWidget* bar_;
    GrantDecisionButtons* buttons_;
    ReferenceMatchingView* matching_ = nullptr;
    QPointer<settings::qt::SSHApprovalReuseControlsView> reuse_;
};

}  // namespace velthor::app::surfaces::qt
