#pragma once
// The detail pane of one request (pending, or ended with its history entry):
// the sections of the grant detail model in order, each under its title
// ("detail.section.<name>"), in a scroll area without scroll bars, and for a
// pending request the decision bar pinned below with Reject
// ("mac.reject-request") and Approve ("mac.approve-request"). render() rebuilds
// the sections only when what they show changed; the embedded reference
// matching view is kept across rebuilds.

#include <QWidget>

#include <optional>

#include "VelthorApp/surfaces/qt/shared_views.hpp"

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velthor::app::surfaces {

class ReferenceMatchingView;

// The tooltips of the decision buttons (Ctrl+Backspace is the mapped
// Command-Delete, Ctrl+Return Command-Return).
inline constexpr std::string_view kRejectHelp = "Reject request (Ctrl+Backspace)";
inline constexpr std::string_view kApproveHelp = "Approve request (Ctrl+Return)";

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
    QPushButton* reject_;
    QPushButton* approve_;
    ReferenceMatchingView* matching_ = nullptr;
};

}  // namespace velthor::app::surfaces
