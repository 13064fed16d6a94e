#pragma once
// The detail pane of one request (pending, or ended with its history entry):
// the sections of the grant detail model in order, each under its title
// ("detail.section.<name>"), in a scroll area without scroll bars, and for a
// pending request the decision bar pinned below with the decision buttons
// (decision_buttons.hpp, without key caps). render() rebuilds
// the sections only when what they show changed; the embedded reference
// matching view is kept across rebuilds.

#include <QWidget>

#include <optional>

#include "VelthorApp/surfaces/qt/decision_buttons.hpp"
#include "VelthorApp/surfaces/qt/shared_views.hpp"

class QScrollArea;
class QVBoxLayout;

namespace velthor::app::surfaces {

class ReferenceMatchingView;

class GrantDetailView final : public QWidget {
public:
    GrantDetailView(ApproverGrantDetail grant, std::optional<schema::RealmRequestHistoryEntry> history,
                    bool decisionActionsEnabled, ApproverRead read, ApproverIntents& intents, QWidget* parent = nullptr);

    void render(const ApproverState& state);
    const ApproverGrantDetail& grant() const noexcept { return grant_; }
    const std::optional<schema::RealmRequestHistoryEntry>& history() const noexcept { return history_; }
    ReferenceMatchingView* matchingView() const noexcept { return matching_; }

private:
    struct Shown {
        GrantDetailModel detail;
        AccessScopeModel access;
        bool reuseEnabled = false;
        SSHApprovalReuseDuration reuseDuration = SSHApprovalReuseDuration::fiveMinutes;
        bool operator==(const Shown&) const = default;
    };
    void rebuild(const Shown& shown);
    QWidget* reuseControls(const Shown& shown, QWidget* parent);

    ApproverGrantDetail grant_;
    std::optional<schema::RealmRequestHistoryEntry> history_;
    bool decisionActionsEnabled_;
    ApproverRead read_;
    ApproverIntents& intents_;
    std::optional<Shown> shown_;
    QScrollArea* scroll_;
    QWidget* bar_;
    GrantDecisionButtons* buttons_;
    ReferenceMatchingView* matching_ = nullptr;
};

}  // namespace velthor::app::surfaces
