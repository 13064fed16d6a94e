#pragma once
// The Reject and Approve pair under a pending request ("mac.reject-request",
// "mac.approve-request"): enabled by the decision rules of keyboard/
// (re-evaluated at every render and once a second, as expiry comes), each
// press printing its "button-entry" line and sending decisionTapped only when
// the rules allow it, the button of the decision in flight marked loading,
// and key-cap hints when asked. Behind the pair an invisible route registers
// the request with the keyboard owner of the surface's window, so the keys and
// the global hotkeys act on the same request as the buttons.

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "app/keyboard/decision_rules.hpp"
#include "app/keyboard/keyboard_owner.hpp"
#include "app/surfaces/qt/shared_views.hpp"

class QLabel;
class QPushButton;
class QTimer;

namespace velthor::app::surfaces::qt {

// The tooltips of the decision buttons (Ctrl+Backspace is the mapped
// Command-Delete, Ctrl+Return Command-Return).
inline constexpr std::string_view kRejectHelp = "Reject request (Ctrl+Backspace)";
inline constexpr std::string_view kApproveHelp = "Approve request (Ctrl+Return)";

class GrantDecisionButtons final : public QWidget {
public:
    GrantDecisionButtons(approver::ApproverGrantDetail grant, ApproverRead read, ApproverIntents& intents,
                         bool showsShortcuts, QWidget* parent = nullptr);
    ~GrantDecisionButtons() override;

    void setAllowsDecisions(bool allows);
    void render(const approver::ApproverState& state);
    // The wall clock in whole seconds since 1970 (tests set their own).
    void setClock(std::function<std::int64_t()> nowSeconds) { nowSeconds_ = std::move(nowSeconds); }
    // Where the press lines go (standard output by default).
    void setPrint(std::function<void(const std::string&)> print) { print_ = std::move(print); }
    const keyboard::MacGrantDecisionButtonsModel& model() const noexcept { return model_; }

protected:
    bool event(QEvent* event) override;

private:
    void press(approver::ApprovalDecision decision);
    void updateRoute();

    approver::ApproverGrantDetail grant_;
    ApproverRead read_;
    ApproverIntents& intents_;
    bool showsShortcuts_;
    bool allowsDecisions_ = false;
    std::function<std::int64_t()> nowSeconds_;
    std::function<void(const std::string&)> print_;
    keyboard::MacGrantDecisionButtonsModel model_;
    QPushButton* reject_;
    QPushButton* approve_;
    QLabel* rejectKeys_;
    QLabel* approveKeys_;
    QTimer* tick_;
    std::shared_ptr<keyboard::KeyboardView> routeHost_;
    std::unique_ptr<keyboard::MacRenderedDecisionView> route_;
};

}  // namespace velthor::app::surfaces::qt
