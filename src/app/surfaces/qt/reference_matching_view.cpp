/*
 * Draws the reference matching model as groups, a search panel with suggestion rows, and loading,
 * message and refresh controls, and turns clicks and typing into intents. render() derives the
 * model from the state, redraws when it differs from the last one shown, and then scrolls to a
 * newly highlighted row. It also schedules the candidate load for the next turn of the event loop.
 * The load identifier recorded there lets the destructor cancel a load that this view started and
 * leave others running.
 */
#include "app/surfaces/qt/reference_matching_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/surfaces/qt/reference_search_field.hpp"

namespace velthor::app::surfaces::qt {

namespace {

QLabel* captionLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    // Keeps text that looks like HTML from being rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// takeAt() only detaches an item, so the widget and the item are deleted separately. A stretch
// item has no widget, and deleting the null pointer does nothing.
void clearLayout(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

void setOptionalText(QLabel* label, const std::optional<std::string>& text) {
    label->setVisible(text.has_value());
    label->setText(text ? qText(*text) : QString());
}

// The rows show the same candidates in the same order.
bool sameCandidates(const std::vector<SuggestionRowModel>& a, const std::vector<SuggestionRowModel>& b) {
    // With both end iterators given, lists of different length are unequal: keys a, b do not match
    // a, b, c. Titles and highlights are left out because applySuggestion() can change those on an
    // existing row.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const SuggestionRowModel& x, const SuggestionRowModel& y) { return x.candidateKey == y.candidateKey; });
}

// What a suggestion row shows: title, vault and field note on their lines, and
// for the highlighted row the Return mark and the pressed look.
void applySuggestion(QPushButton* button, const SuggestionRowModel& row) {
    std::string text = row.title + "\n" + row.vaultName;
    if (row.fieldNote) {
        text += "\n" + *row.fieldNote;
    }
    // The mark follows the last line, whichever that is: the field note if there is one, otherwise
    // the vault name.
    if (row.highlighted) {
        text += "  \u21B5";
    }
    button->setText(qText(text));
    button->setFlat(!row.highlighted);
    button->setChecked(row.highlighted);
    button->setAccessibleName(qText(row.accessibilityLabel));
    button->setAccessibleDescription(qText(row.accessibilityHint));
}

}  // namespace

ReferenceMatchingView::ReferenceMatchingView(approver::ApproverGrantDetail grant, ApproverRead read,
                                             ApproverIntents& intents, double minimumSearchHeight, QWidget* parent)
    : QWidget(parent), grant_(std::move(grant)), read_(std::move(read)), intents_(intents) {
    setObjectName(QStringLiteral("reference.matching"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    groups_ = new QWidget(this);
    groupsLayout_ = new QVBoxLayout(groups_);
    groupsLayout_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(groups_);

    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("reference.panel"));
    // Rounded up, so the panel is never lower than asked: 120.4 becomes 121.
    panel_->setMinimumHeight(static_cast<int>(std::ceil(minimumSearchHeight)));
    auto* panelLayout = new QVBoxLayout(panel_);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(8);
    heading_ = captionLabel(panel_, "reference.heading");
    panelLayout->addWidget(heading_);
    search_ = new ReferenceSearchField(
        [this](const std::string& query) {
            intents_.referenceMatching(approver::reference_matching::Query{query}, grant_);
        },
        panel_);
    panelLayout->addWidget(search_);
    auto* hint = captionLabel(panel_, "reference.hint");
    hint->setText(qText(std::string(kMatchingHint)));
    panelLayout->addWidget(hint);
    suggestionScroll_ = new GrowingScrollArea(190, panel_);
    suggestionScroll_->setObjectName(QStringLiteral("reference.suggestions"));
    suggestions_ = new QWidget(suggestionScroll_);
    suggestionsLayout_ = new QVBoxLayout(suggestions_);
    suggestionsLayout_->setContentsMargins(0, 0, 0, 0);
    suggestionsLayout_->setSpacing(2);
    suggestionScroll_->setWidget(suggestions_);
    suggestionScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    panelLayout->addWidget(suggestionScroll_);
    emptyText_ = captionLabel(panel_, "reference.empty");
    panelLayout->addWidget(emptyText_);
    approveUses_ = captionLabel(panel_, "reference.approve-uses");
    panelLayout->addWidget(approveUses_);
    panelLayout->addStretch(1);
    layout->addWidget(panel_);

    loading_ = captionLabel(this, "reference.loading");
    loading_->setText(QStringLiteral("Looking up items\u2026"));
    layout->addWidget(loading_);
    message_ = captionLabel(this, "reference.message");
    layout->addWidget(message_);
    tryAgain_ = new QPushButton(QStringLiteral("Try Again"), this);
    tryAgain_->setObjectName(QStringLiteral("reference.try-again"));
    tryAgain_->setFlat(true);
    QObject::connect(tryAgain_, &QPushButton::clicked, this,
                     [this] { intents_.loadReferenceCandidates(); });
    layout->addWidget(tryAgain_, 0, Qt::AlignLeft);
    refresh_ = new QPushButton(this);
    refresh_->setObjectName(QStringLiteral("reference.refresh"));
    setSymbol(refresh_, "arrow.clockwise");
    refresh_->setFlat(true);
    QObject::connect(refresh_, &QPushButton::clicked, this, [this] { intents_.refreshItems(); });
    layout->addWidget(refresh_, 0, Qt::AlignLeft);
}

ReferenceMatchingView::~ReferenceMatchingView() {
    // Without the first test two empty identifiers would compare equal. If another load has
    // replaced this view's own, the identifiers differ and nothing is cancelled. The state reader
    // and the intents are used here, so they must outlive the view.
    if (ownedLoad_ && read_().referenceCandidateLoadID == ownedLoad_) {
        intents_.cancelReferenceCandidatesLoad(*ownedLoad_);
    }
}

// The send is handled at once (this runs from the event loop, outside any
// action): a load identifier that is new right after it names the load that
// this view started. A refused send (a load already running, a decision in
// flight) starts nothing the view owns.
void ReferenceMatchingView::startLoad() {
    // A copy, not a reference: the send may change the state, and a reference would then show the
    // new identifier on both sides. If A becomes B, this view owns B; if A stays A, the send was
    // refused and nothing is recorded.
    const auto before = read_().referenceCandidateLoadID;
    intents_.loadReferenceCandidates();
    const auto& after = read_().referenceCandidateLoadID;
    if (after && after != before) {
        ownedLoad_ = after;
    }
}

void ReferenceMatchingView::render(const approver::ApproverState& state) {
    // Sent once; and again after a load that this view saw running ended
    // without candidates and without a failure: that load may have been
    // another view's of the same grant (this view's send was refused),
    // cancelled when that view went.
    if (state.isLoadingReferenceCandidates) {
        sawLoad_ = true;
    }
    // A failed load leaves a message, which blocks the automatic repeat and leaves the retry to
    // the Try Again button. During a decision the repeat is only put off, because sawLoad_ stays
    // set until the next send.
    const bool loadEnded = sawLoad_ && !state.isLoadingReferenceCandidates && !state.referenceMessage &&
                           !state.isDeciding();
    if ((!loadSent_ || loadEnded) && loadsReferenceCandidates(state, grant_)) {
        // Set before the timer fires, so that further renders in between do not queue a second
        // load.
        loadSent_ = true;
        sawLoad_ = false;
        // With this view as the timer's context, the call is dropped if the view is destroyed
        // first.
        QTimer::singleShot(0, this, [this] { startLoad(); });
    }
    const auto model = referenceMatching(state, state.matchingResults());
    if (!shown_ || *shown_ != model) {
        renderModel(model);
    }
    // Runs after the rows are drawn, since it looks the highlighted row up among them.
    revealHighlighted(state.referenceMatching.highlightedID);
}

void ReferenceMatchingView::renderModel(const ReferenceMatchingModel& model) {
    // Unchanged groups keep their widgets, so typing in the search field does not replace the
    // group buttons.
    if (!shown_ || shown_->groups != model.groups) {
        renderGroups(model);
    }
    renderPanel(model);
    loading_->setVisible(model.loading);
    setOptionalText(message_, model.message);
    tryAgain_->setVisible(model.message.has_value());
    refresh_->setVisible(model.refresh.has_value());
    if (model.refresh) {
        refresh_->setText(qText(model.refresh->title));
        refresh_->setEnabled(model.refresh->enabled);
    }
    // Disabling the view disables its children too, so the refresh button can be used only when
    // both this flag and its own are true.
    setEnabled(model.enabled);
    // Assigned last: the group and panel steps above compare the new model with the previous one
    // through shown_.
    shown_ = model;
}

void ReferenceMatchingView::revealHighlighted(const std::optional<std::string>& highlighted) {
    // Scrolls only when the highlight moves, so a render for another reason does not undo the
    // user's own scrolling.
    if (highlighted == highlighted_) {
        return;
    }
    highlighted_ = highlighted;
    if (!highlighted) {
        return;
    }
    // The identifier has to equal the candidate key that renderPanel() put into the row's object
    // name; without such a row nothing scrolls.
    if (auto* row = suggestions_->findChild<QWidget*>(qText("reference.suggestion." + *highlighted))) {
        suggestionScroll_->reveal(row, GrowingScrollArea::Anchor::centre);
    }
}

void ReferenceMatchingView::renderGroups(const ReferenceMatchingModel& model) {
    clearLayout(groupsLayout_);
    for (const auto& group : model.groups) {
        auto* row = new QWidget(groups_);
        row->setObjectName(qText("reference.group." + group.id));
        auto* rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(0, 4, 0, 4);
        rowLayout->setSpacing(6);
        auto* line = new QHBoxLayout;
        line->setSpacing(10);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* title = new QLabel(qText(group.title), row);
        title->setObjectName(QStringLiteral("reference.group.title"));
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        texts->addWidget(title);
        auto* subtitle = captionLabel(row, "reference.group.subtitle");
        subtitle->setText(qText(group.subtitle));
        texts->addWidget(subtitle);
        line->addLayout(texts);
        line->addStretch();
        auto* button = new QPushButton(qText(group.buttonTitle + "  " + group.buttonHint), row);
        button->setObjectName(qText(group.objectName));
        button->setAccessibleName(qText(group.buttonTitle));
        button->setFlat(true);
        // The action is captured by copy because the model passed in need not live until the
        // click.
        QObject::connect(button, &QPushButton::clicked, this,
                         [this, action = group.buttonAction] { intents_.referenceMatching(action, grant_); });
        line->addWidget(button);
        rowLayout->addLayout(line);
        // The list needs one element type, so the permission line is wrapped in an optional; it is
        // shown for each group, the other two only when present.
        for (const auto& extra : {group.forLine, group.fieldNote, std::optional<std::string>(group.permissionLine)}) {
            if (extra) {
                auto* label = captionLabel(row, "reference.group.line");
                label->setText(qText(*extra));
                rowLayout->addWidget(label);
            }
        }
        groupsLayout_->addWidget(row);
    }
}

void ReferenceMatchingView::renderPanel(const ReferenceMatchingModel& model) {
    panel_->setVisible(model.panel.has_value());
    // The old rows stay in the hidden panel. renderModel() then records a model without a panel,
    // so the next panel is built afresh and not updated in place.
    if (!model.panel) {
        return;
    }
    const auto& panel = *model.panel;
    setOptionalText(heading_, panel.heading);
    search_->setQuery(panel.query);
    setOptionalText(emptyText_, panel.emptyText);
    setOptionalText(approveUses_, panel.approveUses);
    // The group has to match as well, because the click handlers of the rows hold the group's
    // identifier: reusing rows for another group with the same candidates would look up the
    // reference of the old group.
    if (shown_ && shown_->panel && shown_->panel->groupID == panel.groupID &&
        sameCandidates(shown_->panel->suggestions, panel.suggestions)) {
        // The same rows (at most their highlight moved): updated in place, so
        // the list keeps its scroll position.
        for (int i = 0; i < static_cast<int>(panel.suggestions.size()); ++i) {
            // Row i sits at layout index i because the stretch is added after the last row; this
            // is what makes the cast to a button valid.
            applySuggestion(static_cast<QPushButton*>(suggestionsLayout_->itemAt(i)->widget()),
                            panel.suggestions[static_cast<std::size_t>(i)]);
        }
        return;
    }
    clearLayout(suggestionsLayout_);
    for (const auto& row : panel.suggestions) {
        auto* button = new QPushButton(suggestions_);
        button->setObjectName(qText("reference.suggestion." + row.candidateKey));
        // Clicking a row leaves the keyboard focus where it was, so the user can go on typing in
        // the search field.
        button->setFocusPolicy(Qt::NoFocus);
        button->setCheckable(true);
        button->setStyleSheet(QStringLiteral("text-align: left; padding: 10px;"));
        applySuggestion(button, row);
        QObject::connect(button, &QPushButton::clicked, this,
                         [this, groupID = panel.groupID, key = row.candidateKey] {
                             // The reference is looked up in the state at the time of the click,
                             // not when the row was made; if the group has none by then, nothing
                             // is sent.
                             if (auto reference = suggestionReference(read_(), groupID)) {
                                 intents_.referenceCandidateSelected(std::move(*reference), key, grant_);
                             }
                         });
        suggestionsLayout_->addWidget(button);
    }
    // Takes up the spare height, so that a few rows stay together at the top.
    suggestionsLayout_->addStretch();
}

}  // namespace velthor::app::surfaces::qt
