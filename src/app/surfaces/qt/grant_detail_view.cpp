/*
 * Lays out one request as a scrolling body of sections above a fixed decision bar. render()
 * computes the detail and access models from the state, compares them with the last ones drawn,
 * and has rebuild() replace the whole body when they differ. The item choice, the decision buttons
 * and the SSH reuse controls are handed the state on each render(), whether or not the body was
 * replaced. The item choice view is made once and moved from body to body.
 */
#include "app/surfaces/qt/grant_detail_view.hpp"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/settings/qt/settings_views.hpp"
#include "app/surfaces/qt/reference_matching_view.hpp"
#include "app/surfaces/qt/request_views.hpp"

namespace velthor::app::surfaces::qt {

namespace {

// The result case leaves the switch, so the final return serves both it and a value outside the
// enumeration. Without a default label the compiler can still warn when a new section has no case.
const char* sectionName(DetailSection section) {
    switch (section) {
    case DetailSection::heading:
        return "heading";
    case DetailSection::request:
        return "request";
    case DetailSection::requestedItems:
        return "requested-items";
    case DetailSection::accessScope:
        return "access";
    case DetailSection::sshReuse:
        return "ssh-reuse";
    case DetailSection::result:
        break;
    }
    return "result";
}

// When a request ended: abbreviated month, day, hour and minute in the user's
// locale and time zone.
QString dateTimeText(std::int64_t seconds) {
    const QLocale locale;
    const QDateTime when = QDateTime::fromSecsSinceEpoch(seconds);
    // The month stands before the day in every locale; the month's name and the time pattern
    // follow the locale. With the time pattern "HH:mm" the whole format is "MMM d, HH:mm", which
    // gives for example "Mar 4, 14:05".
    return locale.toString(when, QStringLiteral("MMM d, ") + locale.timeFormat(QLocale::ShortFormat));
}

QWidget* labelledRow(const std::string& title, const QString& value, const char* name, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QString::fromLatin1(name));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(qText(title), row));
    auto* text = new QLabel(value, row);
    text->setObjectName(QStringLiteral("row.value"));
    // A label left on automatic format would render a value that looks like HTML as rich text;
    // here it appears literally.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(text, 1);
    return row;
}

}  // namespace

GrantDetailView::GrantDetailView(approver::ApproverGrantDetail grant,
                                 std::optional<schema::RealmRequestHistoryEntry> history, bool decisionActionsEnabled,
                                 ApproverRead read, ApproverIntents& intents, QWidget* parent)
    : QWidget(parent),
      grant_(std::move(grant)),
      history_(std::move(history)),
      decisionActionsEnabled_(decisionActionsEnabled),
      read_(std::move(read)),
      intents_(intents) {
    setObjectName(QStringLiteral("grant.detail"));
    setWindowTitle(QStringLiteral("Approval"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A detail taller than the window shows a scroll bar, so nothing it holds
    // lies hidden below the visible part without a sign.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    layout->addWidget(scroll_, 1);

    bar_ = new QWidget(this);
    bar_->setObjectName(QStringLiteral("detail.decision-bar"));
    auto* barLayout = new QVBoxLayout(bar_);
    barLayout->setContentsMargins(0, 0, 0, 0);
    barLayout->setSpacing(0);
    auto* divider = new QFrame(bar_);
    divider->setFrameShape(QFrame::HLine);
    barLayout->addWidget(divider);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 12, 20, 12);
    buttons_ = new GrantDecisionButtons(grant_, read_, intents_, false, bar_);
    buttons->addWidget(buttons_);
    barLayout->addLayout(buttons);
    layout->addWidget(bar_);

    // A request with a history entry has ended, so it gets no item choice even when its grant
    // would need one.
    if (!history_ && grant_.needsItemChoice()) {
        matching_ = new ReferenceMatchingView(grant_, read_, intents_, 0, this);
    }
}

void GrantDetailView::render(const approver::ApproverState& state) {
    std::vector<approver::ReferenceSuggestion> suggestions;
    // Outside the editing of a group the list stays empty, and the access model is then computed
    // without suggestions.
    if (state.referenceMatching.editingGroupID) {
        suggestions = state.matchingResults();
    }
    Shown shown{grantDetail(grant_, history_, decisionActionsEnabled_, state),
                accessScope(grant_.request, grant_, state, suggestions)};
    if (matching_) {
        matching_->render(state);
    }
    buttons_->setAllowsDecisions(shown.detail.allowsDecisions);
    buttons_->render(state);
    // The first render() finds shown_ empty and so builds the body in any case. The model is moved
    // into shown_ only after rebuild() has read it through its reference.
    if (!shown_ || !(*shown_ == shown)) {
        rebuild(shown);
        shown_ = std::move(shown);
    }
    // Comes after the rebuild, so that controls made a moment ago get the state in the same call.
    if (reuse_) {
        reuse_->render(state);
    }
}

// Null after a rebuild without the SSH reuse section: the controls are deleted with the old body,
// and the weak pointer clears itself.
settings::qt::SSHApprovalReuseControlsView* GrantDetailView::reuseControls() const noexcept { return reuse_.data(); }

void GrantDetailView::rebuild(const Shown& shown) {
    const auto& model = shown.detail;
    if (matching_) {
        matching_->setParent(this);  // kept: taken out before the old body goes
        matching_->hide();
    }
    // Made without a parent; setWidget() at the end hands it to the scroll area, which owns it
    // from then on.
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    for (const DetailSection section : model.sections) {
        auto* box = new QWidget(body);
        box->setObjectName(QStringLiteral("detail.section.") + QString::fromLatin1(sectionName(section)));
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 8);
        switch (section) {
        case DetailSection::heading:
            boxLayout->addWidget(makeRequestHeading(model.heading, box));
            if (model.decisionStatus) {
                auto* status = makeStatusLabel(*model.decisionStatus, box);
                status->setObjectName(QStringLiteral("detail.decision-status"));
                boxLayout->addWidget(status);
            }
            break;
        case DetailSection::request:
            boxLayout->addWidget(makeSectionTitle("Request", box));
            if (model.modelRow) {
                boxLayout->addWidget(labelledRow("Model", qText(*model.modelRow), "detail.model", box));
            }
            if (model.pathRow) {
                boxLayout->addWidget(makeRequestValue({"Path", *model.pathRow, true}, box));
            }
            boxLayout->addWidget(makeGrantScope(grantScope(grant_.request), box));
            boxLayout->addWidget(makeRequestExpiry(grant_.request.expiresAt, false, locale(), box));
            break;
        case DetailSection::requestedItems:
            boxLayout->addWidget(makeSectionTitle("Requested items", box));
            if (matching_) {
                matching_->setParent(box);
                boxLayout->addWidget(matching_);
                // Needed because hide() above and the change of parent both leave the view hidden.
                // When the model has no such section, the view stays hidden as a child of this
                // widget.
                matching_->show();
            }
            break;
        case DetailSection::accessScope:
            boxLayout->addWidget(makeSectionTitle(model.accessTitle, box));
            boxLayout->addWidget(makeAccessScope(shown.access, grant_, intents_, box));
            break;
        case DetailSection::sshReuse:
            // Points to the new controls while the old ones still exist in the previous body;
            // deleting that body later clears only weak pointers to the old controls, not this
            // one.
            reuse_ = new settings::qt::SSHApprovalReuseControlsView(grant_, read_, intents_, model.allowsDecisions,
                                                                    false, box);
            boxLayout->addWidget(reuse_);
            break;
        case DetailSection::result:
            boxLayout->addWidget(makeSectionTitle("Result", box));
            if (model.result) {
                boxLayout->addWidget(makeStatusLabel(*model.result, box));
            }
            if (model.endedAt) {
                boxLayout->addWidget(labelledRow("Ended", dateTimeText(*model.endedAt), "detail.ended", box));
            }
            break;
        }
        layout->addWidget(box);
    }
    layout->addStretch();
    scroll_->setWidget(body);  // deletes the previous body
    // The bar lies outside the body, so it is shown or hidden here and keeps its buttons across
    // rebuilds.
    bar_->setVisible(model.decisionBar);
}

}  // namespace velthor::app::surfaces::qt
