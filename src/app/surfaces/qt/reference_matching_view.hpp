#pragma once
// The item choice of a request's detail: one row per unresolved reference
// group of the selected grant with its Choose/Change/Cancel button
// ("reference.change.<group id>"), and for the edited group the search panel
// (heading, the search field "reference.search", the key hint, the ranked
// suggestions "reference.suggestion.<candidate key>", the empty and the
// "Approve uses" lines), the progress line, the message with "Try Again" and
// the refresh button ("reference.refresh"). render() maps the model of the
// current state; widgets are rebuilt only when their part of the model
// changed, and the search field lives as long as the view, so the caret stays.
// The first render with the grant selected and no candidates loaded sends
// loadReferenceCandidates once (on the next turn of the event loop). The view
// owns the load that send started: when the view goes while it still runs,
// the load is cancelled (referenceCandidatesLoadCancelled), so a view rebuilt
// in its place can load again. A view that saw a load run (its own, or another
// view's that refused its send) sends again when that load ended with the
// candidates still absent and no failure (the other view went and cancelled
// it).
// The search panel is at least `minimumSearchHeight` tall (the grant detail
// passes 0, the card 320), its content at the top; the suggestion list (at most
// 190 high) scrolls the highlighted row to its middle whenever the highlighted
// candidate changes to another one.

#include <QWidget>

#include <optional>
#include <string>

#include "app/surfaces/qt/shared_views.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velthor::app::surfaces::qt {

class ReferenceSearchField;

class ReferenceMatchingView final : public QWidget {
public:
    ReferenceMatchingView(approver::ApproverGrantDetail grant, ApproverRead read, ApproverIntents& intents,
                          double minimumSearchHeight, QWidget* parent = nullptr);
    ~ReferenceMatchingView() override;
    ReferenceMatchingView(const ReferenceMatchingView&) = delete;
    ReferenceMatchingView& operator=(const ReferenceMatchingView&) = delete;

    void render(const approver::ApproverState& state);
    // The search field: the target an enclosing scroll area brings into view.
    ReferenceSearchField* searchField() const noexcept { return search_; }

private:
    void renderModel(const ReferenceMatchingModel& model);
    void renderGroups(const ReferenceMatchingModel& model);
    void renderPanel(const ReferenceMatchingModel& model);
    void revealHighlighted(const std::optional<std::string>& highlighted);
    void startLoad();

    approver::ApproverGrantDetail grant_;
    ApproverRead read_;
    ApproverIntents& intents_;
    std::optional<ReferenceMatchingModel> shown_;
    std::optional<std::string> highlighted_;
    bool loadSent_ = false;
    bool sawLoad_ = false;  // a load ran at a render since the last send
    std::optional<schema::Uuid> ownedLoad_;  // the load this view started
    QWidget* groups_;
    QVBoxLayout* groupsLayout_;
    QWidget* panel_;
    QLabel* heading_;
    ReferenceSearchField* search_;
    GrowingScrollArea* suggestionScroll_;
    QWidget* suggestions_;
    QVBoxLayout* suggestionsLayout_;
    QLabel* emptyText_;
    QLabel* approveUses_;
    QLabel* loading_;
    QLabel* message_;
    QPushButton* tryAgain_;
    QPushButton* refresh_;
};

}  // namespace velthor::app::surfaces::qt
