/*
 * Draws the approval card and its compact form with Qt widgets from the approver state. The card's
 * render() runs on a one-second timer and when the card is shown: it derives a fresh model and
 * compares it with the last one, ignoring the countdown text. A difference makes rebuild() replace
 * the content widgets; otherwise the existing ones are updated in place and live on through the
 * ticks. Afterwards it reports the identity of the request on display, or none while hidden.
 * Clicks go out through the intents and the action callbacks.
 */
#include "app/notch/qt/notch_card_view.hpp"

#include <QComboBox>
#include <QDateTime>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "app/settings/qt/settings_views.hpp"
#include "app/surfaces/qt/decision_buttons.hpp"
#include "app/surfaces/qt/reference_matching_view.hpp"
#include "app/surfaces/qt/reference_search_field.hpp"
#include "app/surfaces/qt/request_views.hpp"

namespace velthor::app::notch::qt {

using surfaces::qt::plainLabel;
using surfaces::qt::qText;

namespace {

// Seconds since the Unix epoch with the milliseconds as a fraction: 1500 ms gives 1.5.
double systemNow() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

QToolButton* iconButton(const char* name, const char* symbol, const char* label, const char* tooltip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    surfaces::qt::setSymbol(button, symbol);
    button->setAccessibleName(QString::fromLatin1(label));
    button->setToolTip(QString::fromLatin1(tooltip));
    button->setAutoRaise(true);
    button->setFixedSize(24, 24);
    return button;
}

// `text` broken into lines no wider than `width`, anywhere (a path has few
// blanks to break at); never inside a surrogate pair.
QStringList brokenLines(const QString& text, const QFontMetrics& metrics, int width) {
    QStringList lines;
    qsizetype start = 0;
    while (start < text.size()) {
        // Each line takes at least one whole character even when that alone is wider than `width`;
        // otherwise start would not advance and the loop would not end.
        qsizetype end = start + 1;
        if (text[start].isHighSurrogate() && end < text.size()) ++end;
        while (end < text.size()) {
            // A surrogate pair is taken as one step of 2, so a line cannot end between its halves.
            // The whole candidate line is measured, not single characters, since kerning and
            // shaping keep widths from simply adding up. With room for 10 equal characters, 25
            // characters give lines of 10, 10 and 5.
            const qsizetype next = end + (text[end].isHighSurrogate() && end + 1 < text.size() ? 2 : 1);
            if (metrics.horizontalAdvance(text.mid(start, next - start)) > width) break;
            end = next;
        }
        lines.push_back(text.mid(start, end - start));
        start = end;
    }
    return lines;
}

// `text` on at most `maximumLines` lines of `width`: as it is when it fits,
// else its start and end with an ellipsis in the middle, keeping as much of
// both as fits (the start gets the odd character).
QString middleElidedLines(const QString& text, const QFontMetrics& metrics, int width, int maximumLines) {
    // Without a width there is nothing to measure against, so the full text is returned.
    if (width <= 0 || text.isEmpty()) {
        return text;
    }
    QStringList lines = brokenLines(text, metrics, width);
    if (lines.size() <= maximumLines) {
        return lines.join(QLatin1Char('\n'));
    }
    // `kept` counts the characters retained from both ends: 7 gives a head of 4 and a tail of 3.
    // Where a cut falls inside a surrogate pair, the orphaned half is dropped, so up to two fewer
    // may remain.
    const auto elided = [&text](qsizetype kept) {
        qsizetype head = kept - kept / 2;
        qsizetype tail = kept / 2;
        if (head > 0 && text[head - 1].isHighSurrogate()) --head;
        if (tail > 0 && text[text.size() - tail].isLowSurrogate()) --tail;
        return text.left(head) + QChar(0x2026) + text.right(tail);
    };
    // Binary search for how many characters can stay. fits stands for a count that fits, where
    // zero leaves the ellipsis alone on one line; tooMany starts at the full length, which was
    // just seen not to fit. For 100 characters the first probe is 50, then 75 or 25, until the two
    // are neighbours.
    qsizetype fits = 0;
    qsizetype tooMany = text.size();
    while (tooMany - fits > 1) {
        const qsizetype kept = (fits + tooMany) / 2;
        if (brokenLines(elided(kept), metrics, width).size() <= maximumLines) {
            fits = kept;
        } else {
            tooMany = kept;
        }
    }
    return brokenLines(elided(fits), metrics, width).join(QLatin1Char('\n'));
}

// The path line: at most two lines of the width it gets, truncated in the
// middle, selectable. Its width comes from the card, not from the text.
class PathLabel final : public QLabel {
public:
    // path_ keeps the complete path while text() holds the shortened, line-broken form, so a wider
    // label can show more again and the accessible name stays whole.
    PathLabel(const std::string& path, QWidget* parent) : QLabel(parent), path_(QString::fromStdString(path)) {
        setObjectName(QStringLiteral("notch.grant.path"));
        setTextFormat(Qt::PlainText);
        setWordWrap(false);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setAccessibleName(path_);
        setText(path_);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        const QString shown = middleElidedLines(path_, fontMetrics(), contentsRect().width(), 2);
        // Setting the text invalidates the layout and may lead to another resize; the comparison
        // ends that cycle once the text is stable.
        if (shown != text()) {
            setText(shown);
        }
    }
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        // A font set after construction changes the character widths without needing a resize, so
        // the lines are computed again from path_.
        if (event->type() == QEvent::FontChange) {
            setText(middleElidedLines(path_, fontMetrics(), contentsRect().width(), 2));
        }
    }

private:
    QString path_;
};

// `font`, or the monospaced font at its size where its digits differ in
// width: a countdown that steps every second keeps its place.
QFont equalWidthDigits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != zero) {
            QFont fixed = surfaces::qt::monospaceFont();
            fixed.setPointSizeF(font.pointSizeF());
            return fixed;
        }
    }
    return font;
}

// The card gives the item search room for its suggestions below the field.
constexpr double kCardMinimumSearchHeight = 320;

// The model without the countdown text, which changes every second without
// changing what the card is made of.
NotchCardModel structureOf(NotchCardModel model) {
    if (model.card) {
        model.card->remainingTime.clear();
    }
    return model;
}

QWidget* statusBlock(const char* name, const char* symbol, const char* title, const char* message, QWidget* parent) {
    auto [view, layout] = surfaces::qt::makeColumn(name, parent, 10);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* icon = plainLabel("", "notch.status.symbol", view, true);
    surfaces::qt::setSymbol(icon, symbol);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* heading = plainLabel(title, "notch.status.title", view);
    heading->setAlignment(Qt::AlignHCenter);
    layout->addWidget(heading);
    auto* text = plainLabel(message, "notch.status.message", view, true);
    text->setAlignment(Qt::AlignHCenter);
    layout->addWidget(text);
    return view;
}

// A card heading: 17 points semibold, marked as a header.
QLabel* cardHeading(const std::string& text, const char* name, QWidget* parent) {
    auto* label = plainLabel(text, name, parent);
    QFont heading = label->font();
    heading.setPointSize(17);
    heading.setWeight(QFont::DemiBold);
    label->setFont(heading);
    label->setAccessibleDescription(QStringLiteral("header"));
    return label;
}

}  // namespace

// Stacks the key name, reason, command, detail rows and target in that order. Reason, command and
// target are left out when empty, so no blank gaps or lone captions appear; the key name and the
// rows are added as given.
QWidget* makeSSHSummary(const approver::SSHRequestPresentation& summary, QWidget* parent) {
    auto [view, layout] = surfaces::qt::makeColumn("notch.ssh", parent, 10);
    auto [header, headerLayout] = surfaces::qt::makeColumn("notch.ssh.header", view, 6);
    auto* key = cardHeading(summary.keyName, "notch.ssh.key", header);
    key->setTextInteractionFlags(Qt::TextSelectableByMouse);
    headerLayout->addWidget(key);
    if (!summary.reason.empty()) {
        headerLayout->addWidget(plainLabel(summary.reason, "notch.ssh.detail", header));
    }
    layout->addWidget(header);
    if (!summary.command.empty()) {
        auto [block, blockLayout] = surfaces::qt::makeColumn("notch.ssh.command-block", view, 3);
        blockLayout->addWidget(plainLabel("Command", "notch.ssh.command-label", block, true));
        auto* command = plainLabel(summary.command, "notch.ssh.command", block);
        command->setFont(surfaces::qt::monospaceFont());
        command->setTextInteractionFlags(Qt::TextSelectableByMouse);
        blockLayout->addWidget(command);
        layout->addWidget(block);
    }
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    int row = 0;
    for (const auto& [label, value] : sshSummaryRows(summary)) {
        auto* title = plainLabel(label, "notch.ssh.row-label", view, true);
        title->setWordWrap(false);
        grid->addWidget(title, row, 0, Qt::AlignRight | Qt::AlignTop);
        // The object name is built from the row label, so a value can be found by its row; the
        // string is a local because c_str() must stay valid through the call.
        const std::string name = "notch.ssh.row." + label;
        auto* text = plainLabel(value, name.c_str(), view);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(text, row, 1);
        ++row;
    }
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    if (summary.target && !summary.target->empty()) {
        layout->addWidget(plainLabel("Reported target: " + *summary.target, "notch.ssh.target", view, true));
    }
    return view;
}

// Builds only the fixed frame: header, picker, divider and an empty contentLayout_. The first
// render() fills it. read, openApp and compact must be callable, as they are invoked without a
// check; rendered may stay unset.
NotchCardView::NotchCardView(surfaces::qt::ApproverRead read, surfaces::ApproverIntents& intents,
                             NotchCardActions actions, QWidget* parent)
    : QWidget(parent),
      read_(std::move(read)),
      intents_(intents),
      actions_(std::move(actions)),
      now_(systemNow),
      showsError_([] { return true; }) {
    setObjectName(QStringLiteral("notch.card"));
    setFixedWidth(420);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Ties the widget's minimum and maximum size to its layout, so the card's height can follow
    // the content that rebuild() puts in.
    column->setSizeConstraint(QLayout::SetMinAndMaxSize);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    header->setSpacing(10);
    auto* title = plainLabel("Velthor", "notch.title", this);
    surfaces::qt::setSymbol(title, "lock.shield");
    title->setWordWrap(false);
    header->addWidget(title);
    header->addStretch(1);
    picker_ = new QComboBox(this);
    picker_->setObjectName(QStringLiteral("notch.picker"));
    picker_->setAccessibleName(QStringLiteral("Pending request"));
    picker_->setMaximumWidth(170);
    picker_->setVisible(false);
    header->addWidget(picker_);
    // activated is emitted for a user's choice only, so the clear() and setCurrentIndex() calls in
    // rebuild() do not select a grant.
    QObject::connect(picker_, &QComboBox::activated, this, [this](int index) {
        intents_.grantSelected(picker_->itemData(index).toString().toStdString());
    });
    auto* open = iconButton("notch.open", "arrow.up.forward.app", "Open Velthor",
                            "Open setup, history, and request details", this);
    QObject::connect(open, &QToolButton::clicked, this, [this] { actions_.openApp(); });
    header->addWidget(open);
    auto* collapse = iconButton("notch.collapse", "chevron.up", "Collapse", "Collapse the approval card", this);
    QObject::connect(collapse, &QToolButton::clicked, this, [this] { actions_.compact(); });
    header->addWidget(collapse);
    column->addLayout(header);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    contentLayout_ = new QVBoxLayout;
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(contentLayout_);

    // Steps the countdown and also picks up changes in the state or the clock that no caller
    // announced. It keeps running while the card is hidden; render() then reports no identity.
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    QObject::connect(tick_, &QTimer::timeout, this, [this] { render(); });
    tick_->start();
}

QSize NotchCardView::sizeHint() const { return {420, QWidget::sizeHint().height()}; }

void NotchCardView::report(std::optional<Identity> identity) {
    if (identity == reported_) {
        return;
    }
    // Stored before the callback runs, so a nested render() with the same identity returns above
    // instead of notifying twice. identity is copied here because it is moved out below.
    reported_ = identity;
    if (actions_.rendered) {
        actions_.rendered(std::move(identity));
    }
}

void NotchCardView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Must be cleared before render(), which otherwise would report that no request is on display.
    hidden_ = false;
    render();
}

void NotchCardView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The withdrawal is reported at once, not at the next tick, so the listener does not take a
    // hidden card for a visible one.
    hidden_ = true;
    report(std::nullopt);
}

void NotchCardView::render() {
    const approver::ApproverState& state = read_();
    auto model = notchCard(state, now_(), showsError_(), locale().name().toStdString());
    // The first pass has built_ false and therefore rebuilds whatever model_ holds. Later, a new
    // countdown text alone compares equal and keeps the widgets.
    const bool sameStructure = built_ && structureOf(model) == structureOf(model_);
    model_ = std::move(model);
    if (!sameStructure) {
        rebuild();
        built_ = true;
        // A rebuilt grant card has a new scroll area, so the current revision counts as not yet
        // revealed and revealSearch() runs in full.
        revealedRevision_.reset();
    } else if (model_.card) {
        // The SSH form of the card has no countdown label, so the lookup may find nothing.
        if (auto* remaining = findChild<QLabel*>(QStringLiteral("notch.grant.remaining"))) {
            remaining->setText(qText(model_.card->remainingTime));
        }
    }
    // (These widgets carry no meta-object of their own: kept by pointer.)
    if (buttons_) {
        // Runs after a rebuild as well, so new buttons get the current state in the same pass.
        buttons_->render(state);
    }
    if (matching_) {
        matching_->render(state);
        revealSearch(state.referenceMatching);
    }
    if (reuse_) {
        reuse_->render(state);
    }
    // The identity is given out only for the full grant card while the view is shown. Summary,
    // setup and empty contents report none.
    if (!hidden_ && model_.content == CardContent::grantCard && model_.grant) {
        report(Identity{model_.grant->request.requestID, model_.grant->request.digest});
    } else {
        report(std::nullopt);
    }
}

// Once when the grant card is built and again whenever the editing revision
// changes: while a group is edited, the search field goes to the top of the
// scroll area.
void NotchCardView::revealSearch(const approver::ReferenceMatchingState& matching) {
    if (revealedRevision_ == matching.editingRevision) {
        return;
    }
    // Noted before the editing check, so a revision that ends editing is used up as well and later
    // ticks with it return above.
    revealedRevision_ = matching.editingRevision;
    if (matching.editingGroupID && scroll_) {
        scroll_->reveal(matching_->searchField(), surfaces::qt::GrowingScrollArea::Anchor::top);
    }
}

void NotchCardView::rebuild() {
    picker_->clear();
    // The grant ID travels as the item's data and is read back by the activated handler. The row
    // just added has index count() - 1; the third row, for example, gets 2.
    for (const auto& row : model_.picker) {
        picker_->addItem(qText(row.title), qText(row.grantID));
        if (model_.presentation.selectedGrantID == row.grantID) {
            picker_->setCurrentIndex(picker_->count() - 1);
        }
    }
    picker_->setToolTip(qText(model_.pickerTooltip));
    picker_->setVisible(!model_.picker.empty());

    // Deleting a widget deletes its children and takes it out of the layout, so nothing of the old
    // content remains. Each case below assigns content_ again; error_ is built only with a message
    // and must be null otherwise, or the next rebuild would delete it twice.
    delete content_;
    delete error_;
    error_ = nullptr;
    switch (model_.content) {
    case CardContent::setup: {
        auto [view, layout] = surfaces::qt::makeColumn("notch.setup", this, 16);
        layout->setContentsMargins(0, 0, 0, 24);
        layout->addWidget(statusBlock("notch.setup.status", "key", "Set up this computer",
                                      "Enroll this computer to approve independently.", view));
        auto* open = new QPushButton(QStringLiteral("Open Velthor"), view);
        open->setObjectName(QStringLiteral("notch.setup.open"));
        QObject::connect(open, &QPushButton::clicked, view, [this] { actions_.openApp(); });
        layout->addWidget(open, 0, Qt::AlignHCenter);
        content_ = view;
        break;
    }
    case CardContent::empty:
        content_ = statusBlock("notch.empty", "checkmark.shield", "No pending requests",
                               "New approval requests appear here.", this);
        break;
    case CardContent::summary:
        content_ = summaryContent(*model_.summary, this);
        break;
    case CardContent::grantCard:
        content_ = grantContent(this);
        break;
    }
    contentLayout_->addWidget(content_);
    if (model_.errorMessage) {
        auto [view, layout] = surfaces::qt::makeColumn("notch.error", this, 10);
        layout->setContentsMargins(16, 16, 16, 16);
        auto* line = new QFrame(view);
        line->setFrameShape(QFrame::HLine);
        layout->addWidget(line);
        layout->addWidget(plainLabel(*model_.errorMessage, "notch.error.message", view));
        auto* buttons = new QHBoxLayout;
        auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), view);
        dismiss->setObjectName(QStringLiteral("notch.error.dismiss"));
        QObject::connect(dismiss, &QPushButton::clicked, view, [this] { intents_.alertDismissed(); });
        buttons->addWidget(dismiss);
        buttons->addStretch(1);
        auto* open = new QPushButton(QStringLiteral("Open Velthor"), view);
        open->setObjectName(QStringLiteral("notch.error.open"));
        QObject::connect(open, &QPushButton::clicked, view, [this] { actions_.openApp(); });
        buttons->addWidget(open);
        layout->addLayout(buttons);
        error_ = view;
        contentLayout_->addWidget(error_);
    }
}

QWidget* NotchCardView::summaryContent(const CardSummaryModel& summary, QWidget* parent) {
    auto [view, layout] = surfaces::qt::makeColumn("notch.summary", parent, 12);
    layout->setContentsMargins(24, 24, 24, 24);
    if (summary.ssh) {
        layout->addWidget(makeSSHSummary(*summary.ssh, view));
    } else if (summary.headline) {
        auto* headline = plainLabel(*summary.headline, "notch.summary.headline", view);
        headline->setAlignment(Qt::AlignHCenter);
        // Caps the headline at three text lines, 60 pixels for a line spacing of 20, so a long one
        // cannot stretch the card.
        headline->setMaximumHeight(headline->fontMetrics().lineSpacing() * 3);
        layout->addWidget(headline);
    }
    if (summary.reviewButton) {
        auto* review = new QPushButton(QStringLiteral("Review Request"), view);
        review->setObjectName(QStringLiteral("notch.summary.review"));
        // The ID is copied into the handler: the summary belongs to model_, which the next
        // render() replaces while the button may live on.
        QObject::connect(review, &QPushButton::clicked, view,
                         [this, id = summary.grantID] { intents_.grantSelected(id); });
        layout->addWidget(review, 0, Qt::AlignHCenter);
    }
    return view;
}

// Needs model_.card and model_.grant, both dereferenced without a check. It lays a scrolling body
// above a fixed button row and records scroll_, matching_, reuse_ and buttons_ for the later
// passes of render().
QWidget* NotchCardView::grantContent(QWidget* parent) {
    const auto& card = *model_.card;
    const auto& grant = *model_.grant;
    const approver::ApproverState& state = read_();
    auto [view, layout] = surfaces::qt::makeColumn("notch.grant", parent, 0);
    auto* scroll = new surfaces::qt::GrowingScrollArea(320, view);
    scroll->setObjectName(QStringLiteral("notch.grant.scroll"));
    scroll_ = scroll;
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(card.spacing);
    if (card.sshSummary) {
        column->addWidget(makeSSHSummary(*card.sshSummary, body));
    } else {
        column->addWidget(cardHeading(card.title, "notch.grant.title", body));
        auto* caption = new QHBoxLayout;
        caption->setSpacing(8);
        caption->addWidget(plainLabel(card.model, "notch.grant.model", body, true));
        caption->addStretch(1);
        auto* remaining = plainLabel(card.remainingTime, "notch.grant.remaining", body, true);
        surfaces::qt::setSymbol(remaining, "clock");
        remaining->setWordWrap(false);
        remaining->setFont(equalWidthDigits(remaining->font()));
        caption->addWidget(remaining);
        column->addLayout(caption);
        auto* path = new PathLabel(card.path, body);
        path->setForegroundRole(QPalette::PlaceholderText);
        path->setFont(surfaces::qt::monospaceFont());
        column->addWidget(path);
        auto* line = new QFrame(body);
        line->setFrameShape(QFrame::HLine);
        column->addWidget(line);
    }
    if (card.decisionStatus) {
        auto* status = surfaces::qt::makeStatusLabel(*card.decisionStatus, body);
        status->setObjectName(QStringLiteral("notch.grant.decision-status"));
        column->addWidget(status);
    }
    // Created without a parent, since the section type decides whether it goes into a disclosure
    // group or straight into the body.
    auto* items = new QWidget;
    auto* itemsLayout = new QVBoxLayout(items);
    itemsLayout->setContentsMargins(0, 0, 0, 0);
    itemsLayout->setSpacing(12);
    if (card.itemChoice) {
        matching_ = new surfaces::qt::ReferenceMatchingView(grant, read_, intents_, kCardMinimumSearchHeight, items);
        itemsLayout->addWidget(matching_);
    }
    if (card.accessRows) {
        std::vector<approver::ReferenceSuggestion> suggestions;
        // Suggestions are looked up only while a group is being edited; otherwise the list stays
        // empty.
        if (state.referenceMatching.editingGroupID) {
            suggestions = state.matchingResults();
        }
        itemsLayout->addWidget(surfaces::qt::makeAccessScope(
            surfaces::accessScope(grant.request, grant, state, suggestions), grant, intents_, items));
    }
    itemsLayout->addWidget(surfaces::qt::makeGrantScope(surfaces::grantScope(grant.request), items));
    if (card.ssh) {
        auto* group = surfaces::qt::makeDisclosure(card.sectionTitle, items, body);
        // Renamed so that the section heading has the same object name in both branches.
        group->findChild<QWidget*>(QStringLiteral("disclosure.header"))
            ->setObjectName(QStringLiteral("notch.grant.section"));
        column->addWidget(group);
    } else {
        auto* caption = plainLabel(card.sectionTitle, "notch.grant.section", body, true);
        column->addWidget(caption);
        items->setParent(body);
        column->addWidget(items);
    }
    // The clock callback drops the fraction: 1000.9 is passed on as 1000. It reads now_ at each
    // call, so it follows the same clock as render().
    if (card.reuseControls) {
        // Enabled only before the expiry second of the card's own clock.
        reuse_ = new settings::qt::SSHApprovalReuseControlsView(
            grant, read_, intents_, card.allowsDecisions, true, body,
            [this] { return static_cast<std::int64_t>(std::trunc(now_())); });
        reuse_->setObjectName(QStringLiteral("notch.grant.reuse"));
        column->addWidget(reuse_);
    }
    column->addStretch(1);
    scroll->setWidget(body);
    layout->addWidget(scroll);
    // From here on everything goes into the outer layout, not the scrolled body, so the decision
    // buttons do not scroll away with a long request.
    auto* line = new QFrame(view);
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(20, 16, 20, 16);
    buttons_ = new surfaces::qt::GrantDecisionButtons(grant, read_, intents_, true, view);
    buttons_->setAllowsDecisions(card.allowsDecisions);
    buttonRow->addWidget(buttons_);
    layout->addLayout(buttonRow);
    return view;
}

// One class serves both sides of the compact form: the trailing one shows a count, the leading one
// a fixed symbol. show must be callable; it is moved into the click handler.
NotchCompactView::NotchCompactView(surfaces::qt::ApproverRead read, std::function<void()> show, bool showsCount,
                                   QWidget* parent)
    : QWidget(parent), read_(std::move(read)), showsCount_(showsCount), now_(systemNow) {
    setObjectName(showsCount ? QStringLiteral("notch.compact.trailing") : QStringLiteral("notch.compact.leading"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 0);
    button_ = new QPushButton(this);
    button_->setObjectName(showsCount ? QStringLiteral("notch.compact.count")
                                      : QStringLiteral("notch.compact.symbol"));
    button_->setFlat(true);
    button_->setAccessibleName(QStringLiteral("Show pending Velthor approvals"));
    if (!showsCount) {
        surfaces::qt::setSymbol(button_, "lock.shield");
    }
    QObject::connect(button_, &QPushButton::clicked, this, [show = std::move(show)] { show(); });
    layout->addWidget(button_);
    auto* tick = new QTimer(this);
    tick->setInterval(1000);
    QObject::connect(tick, &QTimer::timeout, this, [this] { render(); });
    tick->start();
}

void NotchCompactView::render() {
    // The symbol form has nothing that changes, so its ticks do nothing.
    if (showsCount_) {
        const auto count = compactCount(read_(), static_cast<std::int64_t>(now_()));
        // The cast selects the unsigned integer overload, and the default locale supplies the
        // digit grouping: 1234 becomes 1,234 in US English.
        button_->setText(QLocale().toString(static_cast<qulonglong>(count)));
    }
}

}  // namespace velthor::app::notch::qt
