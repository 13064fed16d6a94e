// Offscreen tests of the reference matching view, the grant detail and the
// approver view: what they show for a state and the actions they send.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimeZone>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <vector>

#include "app/approver/testing/approver_fixtures.hpp"
#include "app/catalog/presentation_catalog.hpp"
#include "app/desktop/symbols.hpp"
#include "activity/activity_summary.hpp"
#include "app/settings/qt/settings_views.hpp"
#include "app/surfaces/approver_intents_actions.hpp"
#include "app/surfaces/qt/approver_view.hpp"
#include "app/surfaces/qt/grant_detail_view.hpp"
#include "app/surfaces/qt/reference_matching_view.hpp"
#include "app/surfaces/qt/reference_search_field.hpp"
#include "app/store/store.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::surfaces::qt {
namespace asio = boost::asio;

namespace {
namespace surface_views_test {

// A state the test edits and the actions the views sent.
struct ViewsHarness {
    approver::ApproverState state;
    std::vector<approver::ApproverAction> sent;
    std::unique_ptr<ApproverIntents> intents =
        approverActionIntents([this](approver::ApproverAction action) { sent.push_back(std::move(action)); });

    ApproverRead read() {
        return [this]() -> const approver::ApproverState& { return state; };
    }
    ApproverIntents& send() { return *intents; }
    void select(const approver::ApproverGrantDetail& grant) {
        state.setSelectedGrantID(grant.id());
        state.setSelectedGrant(grant);
    }
    // The approver view filling `window`, shown at `size`.
    ApproverView* approverView(QWidget& window, QSize size) {
        auto* view = new ApproverView(
            {.read = read(), .intents = &send(), .openPreferences = {}, .openMCPSetup = {}, .errorPresentation = nullptr},
            &window);
        (new QVBoxLayout(&window))->addWidget(view);
        window.resize(size);
        window.show();
        return view;
    }
};

template <class T>
T* child(QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

// The approver store over a test loop with one pending request that needs an
// item choice; each candidate load counts one call, waits a second of virtual
// time and then fails (`fails`) or answers no candidates.
struct MatchingStoreHarness {
    explicit MatchingStoreHarness(bool fails) {
        values.set<store::ContinuousClockKey>(
            std::shared_ptr<platform::async::Clock>(std::shared_ptr<void>(), &loop.clock()));
        values.set<store::UuidGenerator>(store::UuidGenerator::incrementing());
        values.set<catalog::DefaultDatabaseKey>(catalog::openPresentationCatalogDatabase());
        clients::RealmAppClient client = clients::RealmAppClient::testValue();
        client.candidates = [this, fails]() -> asio::awaitable<std::vector<schema::RealmItemCandidate>> {
            ++calls;
            co_await loop.clock().sleepFor(std::chrono::seconds(1));
            if (fails) throw std::runtime_error("core gone");
            co_return std::vector<schema::RealmItemCandidate>{};
        };
        values.set<clients::RealmAppClient>(client);
        approver::ApproverState initial;
        initial.applySnapshot(true, true, {grant.request}, {}, 1000);
        store = std::make_unique<store::Store<approver::ApproverState, approver::ApproverAction>>(
            loop.executor(), initial, approver::approverReducer(), values);
    }
    ApproverRead read() {
        return [this]() -> const approver::ApproverState& { return store->state(); };
    }
    const approver::ApproverState& state() const { return store->state(); }

    platform::async::TestLoop loop;
    int calls = 0;
    store::DependencyValues values{store::DependencyContext::test};
    const approver::ApproverGrantDetail grant{
        approver::testing::accessRequest(1, {approver::testing::unresolved("Vault", "Item")})};
    std::unique_ptr<store::Store<approver::ApproverState, approver::ApproverAction>> store;
    std::unique_ptr<ApproverIntents> intents =
        approverActionIntents([this](approver::ApproverAction action) { store->send(std::move(action)); });
};

// The matching view on the approver store: the card rebuilds it on every
// change of its structure. The view going while its load runs cancels that
// load, so the view built in its place loads again (no "Looking up items..."
// left behind with every later load refused).
TEST(SurfaceViewsTest, MatchingViewGoingCancelsItsLoadAndTheNextViewLoads) {
    MatchingStoreHarness h(true);
    ASSERT_EQ(h.state().selectedGrant(), h.grant);

    auto* first = new ReferenceMatchingView(h.grant, h.read(), *h.intents, 0);
    first->render(h.state());
    QTest::qWait(1);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.calls, 1);
    EXPECT_TRUE(h.state().isLoadingReferenceCandidates);

    delete first;
    h.loop.runUntilIdle();
    EXPECT_FALSE(h.state().isLoadingReferenceCandidates);
    EXPECT_EQ(h.store->runningEffects(), 0u);

    ReferenceMatchingView second(h.grant, h.read(), *h.intents, 0);
    second.render(h.state());
    QTest::qWait(1);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.calls, 2);
    EXPECT_TRUE(h.state().isLoadingReferenceCandidates);
    h.loop.advance(std::chrono::seconds(1));
    EXPECT_FALSE(h.state().isLoadingReferenceCandidates);
    EXPECT_EQ(h.state().referenceMessage, "Could not load items. Try again.");
}

// Two views of one grant (the card and the window's detail): the first one's
// load refuses the second one's send. When the first view goes it cancels its
// load, and the second view, still shown, loads.
TEST(SurfaceViewsTest, MatchingViewLoadsWhenTheSiblingThatLoadedGoes) {
    MatchingStoreHarness h(false);
    auto* owner = new ReferenceMatchingView(h.grant, h.read(), *h.intents, 0);
    ReferenceMatchingView sibling(h.grant, h.read(), *h.intents, 0);
    const auto renderBoth = [&] {
        if (owner) owner->render(h.state());
        sibling.render(h.state());
        QTest::qWait(1);
        h.loop.runUntilIdle();
    };
    renderBoth();
    renderBoth();
    ASSERT_EQ(h.calls, 1);
    ASSERT_TRUE(h.state().isLoadingReferenceCandidates);

    delete owner;
    owner = nullptr;
    h.loop.runUntilIdle();
    ASSERT_FALSE(h.state().isLoadingReferenceCandidates);
    renderBoth();
    EXPECT_EQ(h.calls, 2);
    EXPECT_TRUE(h.state().isLoadingReferenceCandidates);
    h.loop.advance(std::chrono::seconds(1));
    renderBoth();
    EXPECT_TRUE(h.state().referenceCandidates().has_value());
    EXPECT_EQ(h.calls, 2);
}

TEST(SurfaceViewsTest, MatchingViewSendsQueriesChoicesAndLoadsOnce) {
    ViewsHarness h;
    h.state.session = approver::ApproverState::Session::ready("realm");
    const approver::ApproverGrantDetail grant{approver::testing::accessRequest(
        1, {approver::testing::unresolved("Vault", "Item"), approver::testing::unresolved("Vault", "Other")})};
    h.select(grant);
    ReferenceMatchingView view(grant, h.read(), h.send(), 0);
    view.render(h.state);
    QTest::qWait(1);
    // Selected, no candidates yet: one load.
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<approver::approver_action::LoadReferenceCandidates>(h.sent[0]));
    view.render(h.state);
    QTest::qWait(1);
    EXPECT_EQ(h.sent.size(), 1u);

    // The group buttons: Choose item → edit.
    auto* choose = child<QPushButton>(&view, "reference.change.Vault/Item");
    ASSERT_NE(choose, nullptr);
    h.sent.clear();
    choose->click();
    ASSERT_EQ(h.sent.size(), 1u);
    const approver::ApproverAction edit{
        approver::approver_action::ReferenceMatching{approver::reference_matching::Edit{"Vault/Item"}, grant}};
    EXPECT_EQ(h.sent[0], edit);

    // Editing: the panel with its heading; key clicks send query actions.
    h.state.referenceMatching.editingGroupID = "Vault/Item";
    h.state.candidatesLoaded = true;
    h.state.catalogItems = approver::catalogItemsFrom({approver::testing::candidate("v", "1", "Item one", "Vault")});
    view.render(h.state);
    auto* heading = child<QLabel>(&view, "reference.heading");
    EXPECT_EQ(heading->text(), "Choose for Item");
    ReferenceSearchField* field = view.searchField();
    h.sent.clear();
    QTest::keyClicks(field, "it");
    const std::vector<approver::ApproverAction> queries{
        approver::approver_action::ReferenceMatching{approver::reference_matching::Query{"i"}, grant},
        approver::approver_action::ReferenceMatching{approver::reference_matching::Query{"it"}, grant}};
    EXPECT_EQ(h.sent, queries);
    // The state follows; rendering the equal query keeps the caret.
    h.state.referenceMatching.query = "it";
    field->setCursorPosition(1);
    view.render(h.state);
    EXPECT_EQ(field->cursorPosition(), 1);

    // A suggestion row chooses for the group's first reference.
    auto* suggestion = child<QPushButton>(&view, "reference.suggestion.v/1");
    ASSERT_NE(suggestion, nullptr);
    h.sent.clear();
    suggestion->click();
    const approver::ApproverAction chosen{
        approver::approver_action::ReferenceCandidateSelected{"op://Vault/Item", "v/1", grant}};
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0], chosen);
    // The cancel button of the edited group.
    auto* cancel = child<QPushButton>(&view, "reference.change.Vault/Item");
    EXPECT_EQ(cancel->accessibleName(), "Cancel");

    // A decision in flight disables the whole view.
    h.state.beginDecision(approver::ApprovalDecision::approve, grant);
    view.render(h.state);
    EXPECT_FALSE(view.isEnabled());
}

// Whether `widget` lies wholly inside the visible part of `scroll`.
bool whollyVisible(QWidget* widget, QScrollArea* scroll) {
    const QRect place(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
    return scroll->viewport()->rect().contains(place);
}

// Twelve suggestions in the 190-high list: moving the highlight brings its row
// into view, to the middle of the list where there is room; a highlight that
// goes away scrolls nothing.
TEST(SurfaceViewsTest, MatchingListScrollsTheHighlightedRowIntoView) {
    ViewsHarness h;
    h.state.session = approver::ApproverState::Session::ready("realm");
    const approver::ApproverGrantDetail grant{
        approver::testing::accessRequest(1, {approver::testing::unresolved("Vault", "Item")})};
    h.select(grant);
    std::vector<approver::ReferenceCandidate> candidates;
    for (int i = 10; i < 22; ++i) {
        candidates.push_back(
            approver::testing::candidate("v", std::to_string(i), "Item " + std::to_string(i), "Vault"));
    }
    h.state.candidatesLoaded = true;
    h.state.catalogItems = approver::catalogItemsFrom(candidates);
    h.state.referenceMatching.editingGroupID = "Vault/Item";
    h.state.referenceMatching.query = "Item";
    QWidget window;
    auto* view = new ReferenceMatchingView(grant, h.read(), h.send(), 0, &window);
    (new QVBoxLayout(&window))->addWidget(view);
    window.resize(420, 700);
    window.show();
    view->render(h.state);
    QTest::qWait(1);
    auto* list = child<QScrollArea>(view, "reference.suggestions");
    ASSERT_NE(list, nullptr);
    ASSERT_LE(list->height(), 190);
    // The rows top to bottom.
    auto rows = list->widget()->findChildren<QPushButton*>();
    ASSERT_EQ(rows.size(), 12);
    std::sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    const auto keyOf = [](QWidget* row) {
        return row->objectName().mid(QStringLiteral("reference.suggestion.").size()).toStdString();
    };
    const std::string firstKey = keyOf(rows.front());
    const std::string middleKey = keyOf(rows[5]);
    const std::string lastKey = keyOf(rows.back());
    const auto row = [&](const std::string& key) {
        return child<QWidget>(view, ("reference.suggestion." + key).c_str());
    };
    ASSERT_FALSE(whollyVisible(row(lastKey), list));

    // Down to the last row: it scrolls into view.
    h.state.referenceMatching.highlightedID = lastKey;
    view->render(h.state);
    QTest::qWait(1);
    EXPECT_TRUE(whollyVisible(row(lastKey), list));
    EXPECT_FALSE(whollyVisible(row(firstKey), list));

    // A middle row comes to the middle of the list.
    h.state.referenceMatching.highlightedID = middleKey;
    view->render(h.state);
    QTest::qWait(1);
    auto* middle = row(middleKey);
    const int centre = middle->mapTo(list->viewport(), QPoint(0, middle->height() / 2)).y();
    EXPECT_NEAR(centre, list->viewport()->height() / 2, 2);

    // No highlight: the list stays where it is.
    const int offset = list->verticalScrollBar()->value();
    EXPECT_GT(offset, 0);
    h.state.referenceMatching.highlightedID.reset();
    view->render(h.state);
    QTest::qWait(1);
    EXPECT_EQ(list->verticalScrollBar()->value(), offset);

    // Back to the first row: the top of the list.
    h.state.referenceMatching.highlightedID = firstKey;
    view->render(h.state);
    QTest::qWait(1);
    EXPECT_EQ(list->verticalScrollBar()->value(), 0);
}

TEST(SurfaceViewsTest, GrantDetailSectionsAndDecisionButtons) {
    ViewsHarness h;
    h.state.session = approver::ApproverState::Session::ready("realm");
    auto request = approver::testing::accessRequest(2, {approver::testing::resolved("v", "i", "Item", "Vault")});
    request.context.model = "gpt";
    const approver::ApproverGrantDetail grant{request};
    h.select(grant);
    GrantDetailView view(grant, std::nullopt, true, h.read(), h.send());
    view.render(h.state);
    for (const char* name : {"detail.section.heading", "detail.section.request", "detail.section.access"}) {
        EXPECT_NE(view.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    }
    EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("detail.section.requested-items")), nullptr);
    EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("detail.decision-status")), nullptr);
    EXPECT_NE(view.findChild<QWidget*>(QStringLiteral("detail.model")), nullptr);

    auto* approve = child<QPushButton>(&view, "mac.approve-request");
    ASSERT_NE(approve, nullptr);
    EXPECT_EQ(approve->toolTip(), "Approve request (Ctrl+Return)");
    approve->click();
    const approver::ApproverAction tapped{
        approver::approver_action::DecisionTapped{approver::ApprovalDecision::approve, grant}};
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0], tapped);

    // The copy button of an entry without account id.
    auto* copy = child<QPushButton>(&view, "access.copy");
    ASSERT_NE(copy, nullptr);
    copy->click();
    const approver::ApproverAction copied{
        approver::approver_action::CopyReferenceTapped{request.access[0].access, grant}};
    EXPECT_EQ(h.sent.back(), copied);

    // Decision pending: the status line shows and the buttons refuse.
    auto pending = request;
    pending.decisionPending = true;
    GrantDetailView pendingView(approver::ApproverGrantDetail{pending}, std::nullopt, true, h.read(), h.send());
    pendingView.render(h.state);
    auto* status = child<QLabel>(&pendingView, "detail.decision-status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), "Awaiting decision confirmation");
    EXPECT_FALSE(child<QPushButton>(&pendingView, "mac.approve-request")->isEnabled());

    // Ended: the result section, no decision bar.
    GrantDetailView ended(grant, schema::RealmRequestHistoryEntry{request, schema::RealmRequestHistoryStatus::rejected, 5},
                          true, h.read(), h.send());
    ended.render(h.state);
    EXPECT_NE(ended.findChild<QWidget*>(QStringLiteral("detail.section.result")), nullptr);
    EXPECT_TRUE(child<QWidget>(&ended, "detail.decision-bar")->isHidden());
}

// Eight requested items in a detail shorter than they are: a scroll bar
// shows that more follow below.
TEST(SurfaceViewsTest, GrantDetailShowsAScrollBarWhenItsItemsDoNotFit) {
    ViewsHarness h;
    h.state.session = approver::ApproverState::Session::ready("realm");
    std::vector<schema::RealmPresentationAccess> access;
    for (int i = 1; i <= 8; ++i) {
        const std::string n = std::to_string(i);
        access.push_back(approver::testing::resolved("v" + n, "i" + n, "Item " + n, "Vault " + n));
    }
    const approver::ApproverGrantDetail grant{approver::testing::accessRequest(2, std::move(access))};
    h.select(grant);
    GrantDetailView view(grant, std::nullopt, true, h.read(), h.send());
    view.render(h.state);
    view.resize(500, 400);
    view.show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    auto* scroll = view.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    ASSERT_GT(scroll->widget()->height(), scroll->viewport()->height());
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
}

// "Expires" with the date in the medium and the time in the long style, in the
// view's locale and the system's zone, for pending and ended requests alike.
TEST(SurfaceViewsTest, GrantDetailShowsTheExpiryAsAMediumDateAndALongTime) {
    ViewsHarness h;
    h.state.session = approver::ApproverState::Session::ready("realm");
    const auto request = approver::testing::accessRequest(2, {approver::testing::resolved("v", "i", "Item", "Vault")});
    const approver::ApproverGrantDetail grant{request};  // expires 4,000,000,000 s after 1970
    h.select(grant);
    const std::string zone = QTimeZone::systemTimeZoneId().toStdString();
    for (const char* locale : {"en_US", "de_DE"}) {
        for (const bool ended : {false, true}) {
            SCOPED_TRACE(std::string(locale) + (ended ? " ended" : " pending"));
            std::optional<schema::RealmRequestHistoryEntry> entry;
            if (ended) {
                entry = schema::RealmRequestHistoryEntry{request, schema::RealmRequestHistoryStatus::rejected, 5};
            }
            GrantDetailView view(grant, entry, true, h.read(), h.send());
            view.setLocale(QLocale(QString::fromLatin1(locale)));
            view.render(h.state);
            EXPECT_EQ(child<QLabel>(&view, "request.expiry.caption")->text(), "Expires");
            const QString time = child<QLabel>(&view, "request.expiry.time")->text();
            EXPECT_EQ(time.toStdString(), activity::formattedExpiry(4'000'000'000, locale, "gregorian", zone));
            EXPECT_TRUE(time.contains("2096")) << time.toStdString();  // the year, in every zone
            EXPECT_TRUE(time.contains(":40")) << time.toStdString();   // and the seconds
        }
    }
}

// The SSH reuse section: only for a pending SSH request that allows export and
// has no decision pending; the settings' controls without the Shift hint; its
// check box and menu send the approver's actions for the detail's grant.
TEST(SurfaceViewsTest, GrantDetailPlacesTheReuseControlsForSSHRequestsOnly) {
    ViewsHarness h;
    h.state.session = approver::ApproverState::Session::ready("realm");
    auto ssh = approver::testing::accessRequest(4);
    ssh.operation = "ssh_sign";
    ssh.allowExport = true;
    const approver::ApproverGrantDetail grant{ssh};
    struct Case {
        const char* name;
        schema::RealmPresentationRequest request;
        bool ended;
        bool shown;
    };
    auto noExport = ssh;
    noExport.allowExport = false;
    auto pending = ssh;
    pending.decisionPending = true;
    auto access = approver::testing::accessRequest(5, {approver::testing::resolved("v", "i", "Item", "Vault")});
    access.allowExport = true;
    const std::vector<Case> cases = {
        {"ssh with export", ssh, false, true},
        {"ssh without export", noExport, false, false},
        {"ssh awaiting confirmation", pending, false, false},
        {"ended ssh request", ssh, true, false},
        {"access request", access, false, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        std::optional<schema::RealmRequestHistoryEntry> history;
        if (each.ended) {
            history = schema::RealmRequestHistoryEntry{each.request, schema::RealmRequestHistoryStatus::approved, 5};
        }
        GrantDetailView view(approver::ApproverGrantDetail{each.request}, history, true, h.read(), h.send());
        view.render(h.state);
        EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("detail.section.ssh-reuse")) != nullptr, each.shown);
        EXPECT_EQ(view.findChild<QCheckBox*>(QStringLiteral("ssh.reuse")) != nullptr, each.shown);
        EXPECT_EQ(view.reuseControls() != nullptr, each.shown);
    }

    h.select(grant);
    GrantDetailView view(grant, std::nullopt, true, h.read(), h.send());
    view.show();
    view.render(h.state);
    auto* toggle = child<QCheckBox>(&view, "ssh.reuse");
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_TRUE(child<QLabel>(&view, "ssh.reuse.caption")->isVisible());
    EXPECT_FALSE(child<QLabel>(&view, "ssh.reuse.shift-hint")->isVisible()) << "no Shift hint in the detail";
    EXPECT_FALSE(child<QComboBox>(&view, "ssh.reuse.duration")->isVisible()) << "no menu while reuse is off";
    toggle->click();
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0], approver::ApproverAction(approver::approver_action::SSHApprovalReuseToggled{grant}));
    // The feature turned reuse on: the detail shows it and offers the menu.
    h.state.sshApprovalReuseEnabled = true;
    view.render(h.state);
    EXPECT_TRUE(toggle->isChecked());
    auto* menu = child<QComboBox>(&view, "ssh.reuse.duration");
    ASSERT_TRUE(menu->isVisible());
    menu->activated(1);
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.sent[1], approver::ApproverAction(approver::approver_action::SSHApprovalReuseDurationSelected{
                             approver::SSHApprovalReuseDuration::fifteenMinutes, grant}));
    // A decision in flight disables the controls.
    h.state.setDecision(grant.id(),
                        approver::ApproverState::DecisionProgress{grant, approver::ApprovalDecision::approve});
    h.state.sshApprovalReuseEnabled = true;
    view.render(h.state);
    EXPECT_FALSE(view.reuseControls()->isEnabled());
    // A host that lets the detail take no decisions: in place but disabled.
    h.state.setDecision(grant.id(), std::nullopt);
    GrantDetailView readOnly(grant, std::nullopt, false, h.read(), h.send());
    readOnly.render(h.state);
    ASSERT_NE(readOnly.reuseControls(), nullptr);
    EXPECT_FALSE(readOnly.reuseControls()->isEnabled());
}

// The symbols the surfaces name are drawn: as a button's or action's icon, as
// the picture of a label without text, and beside a label's text without
// changing it.
TEST(SurfaceViewsTest, SymbolsAreDrawnOnButtonsActionsAndLabels) {
    for (const char* name : {"checkmark.circle", "xmark.circle", "clock", "clock.badge.xmark", "pencil.slash",
                             "checkmark.shield", "key.viewfinder", "doc.text", "pencil", "arrow.up.forward.app",
                             "doc.on.doc", "arrow.clockwise", "gearshape", "terminal", "lock.shield", "key",
                             "chevron.up"}) {
        EXPECT_FALSE(desktop::symbolIcon(name).isNull()) << name;
    }
    QWidget window;
    auto* button = new QPushButton(QStringLiteral("Copy"), &window);
    setSymbol(button, "doc.on.doc");
    EXPECT_FALSE(button->icon().isNull());
    EXPECT_EQ(button->property("symbol").toString(), "doc.on.doc");
    auto* picture = new QLabel(&window);
    setSymbol(picture, "checkmark.shield");
    EXPECT_FALSE(picture->pixmap().isNull());
    auto* label = new QLabel(QStringLiteral("Pending"), &window);
    const int left = label->contentsMargins().left();
    setSymbol(label, "clock");
    EXPECT_EQ(label->text(), "Pending");
    auto* symbol = label->findChild<QLabel*>(QStringLiteral("symbol"));
    ASSERT_NE(symbol, nullptr);
    EXPECT_FALSE(symbol->pixmap().isNull());
    EXPECT_GT(label->contentsMargins().left(), left + symbol->width() - 1) << "the text moves aside";
    auto* unknown = new QPushButton(&window);
    setSymbol(unknown, "no.such.symbol");
    EXPECT_TRUE(unknown->icon().isNull());

    // On the surfaces: the toolbar's actions and button, a status line, the
    // expiry caption, an empty view.
    ViewsHarness h;
    h.state.session = approver::ApproverState::Session::ready("realm");
    QWidget host;
    auto* view = h.approverView(host, QSize(900, 600));
    view->render(h.state);
    EXPECT_FALSE(view->findChild<QAction*>(QStringLiteral("approver.settings"))->icon().isNull());
    EXPECT_FALSE(child<QToolButton>(view, "approver.refresh")->icon().isNull());
    auto* empty = child<QLabel>(view, "empty.symbol");
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->pixmap().isNull());
    auto request = approver::testing::accessRequest(2, {approver::testing::resolved("v", "i", "Item", "Vault")});
    request.decisionPending = true;
    const approver::ApproverGrantDetail grant{request};
    h.select(grant);
    GrantDetailView detail(grant, std::nullopt, true, h.read(), h.send());
    detail.render(h.state);
    for (const char* name : {"detail.decision-status", "request.expiry.caption"}) {
        auto* line = child<QLabel>(&detail, name);
        ASSERT_NE(line, nullptr) << name;
        auto* drawn = line->findChild<QLabel*>(QStringLiteral("symbol"));
        ASSERT_NE(drawn, nullptr) << name;
        EXPECT_FALSE(drawn->pixmap().isNull()) << name;
    }
}

TEST(SurfaceViewsTest, ApproverViewListsSelectsRefreshesAndShowsTheAlert) {
    ViewsHarness h;
    QWidget window;
    auto* view = h.approverView(window, QSize(900, 600));
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    view->render(h.state);
    EXPECT_NE(view->findChild<QLabel*>(QStringLiteral("loading.title")), nullptr);
    EXPECT_FALSE(child<QWidget>(view, "approver.refresh")->isVisible());
    EXPECT_EQ(view->findChild<QAction*>(QStringLiteral("approver.mcp")), nullptr);

    const approver::ApproverGrantDetail grant{approver::testing::accessRequest(3)};
    h.state.session = approver::ApproverState::Session::ready("realm");
    h.state.realmDetails = {grant};
    view->render(h.state);
    auto* list = child<QListWidget>(view, "approver.sidebar");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 2);  // the header and the row
    auto* header = qobject_cast<QLabel*>(list->itemWidget(list->item(0)));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->text(), "Pending \u00B7 1");
    auto* empty = child<QLabel>(view, "empty.title");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), "Select a request");

    // The user's selection is sent; rendering the selection sends nothing.
    list->item(1)->setSelected(true);
    const approver::ApproverAction selected{approver::approver_action::GrantSelected{grant.id()}};
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0], selected);
    h.select(grant);
    view->render(h.state);
    EXPECT_EQ(h.sent.size(), 1u);
    ASSERT_NE(view->detailView(), nullptr);
    EXPECT_EQ(view->detailView()->grant(), grant);

    // Ctrl+R refreshes, not while refreshing.
    h.sent.clear();
    ASSERT_TRUE(child<QWidget>(view, "approver.refresh")->isVisible());
    ASSERT_TRUE(window.isActiveWindow());
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    const approver::ApproverAction refresh{approver::approver_action::MacManualRefreshRequested{}};
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0], refresh);
    h.state.isRefreshing = true;
    view->render(h.state);
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(h.sent.size(), 1u);
    EXPECT_FALSE(child<QWidget>(view, "approver.refresh")->isEnabled());

    // The alert shows on the window and its dismissal is sent.
    h.sent.clear();
    h.state.alert = approver::ApproverAlert::make("Velthor could not complete the request. Please try again.");
    view->render(h.state);
    auto* alert = window.findChild<QMessageBox*>(QStringLiteral("approver.alert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Velthor could not complete the request. Please try again.");
    alert->buttons().front()->click();
    const approver::ApproverAction dismissed{approver::approver_action::AlertDismissed{}};
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0], dismissed);
}

TEST(SurfaceViewsTest, ApproverViewScrollsASelectionMadeElsewhereIntoView) {
    ViewsHarness h;
    QWidget window;
    auto* view = h.approverView(window, QSize(900, 320));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    h.state.session = approver::ApproverState::Session::ready("realm");
    for (int i = 1; i <= 40; ++i)
        h.state.realmDetails.push_back(approver::ApproverGrantDetail{approver::testing::accessRequest(i)});
    view->render(h.state);
    auto* list = child<QListWidget>(view, "approver.sidebar");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 41);
    auto visible = [list](int row) {
        return list->viewport()->rect().contains(list->visualItemRect(list->item(row)));
    };
    ASSERT_TRUE(visible(1));
    ASSERT_FALSE(visible(40));

    // The last request, then the first, selected by the store (not the list).
    for (const int row : {40, 1}) {
        h.select(h.state.realmDetails[static_cast<std::size_t>(row - 1)]);
        view->render(h.state);
        EXPECT_TRUE(list->item(row)->isSelected()) << row;
        EXPECT_TRUE(visible(row)) << row;
    }
    EXPECT_TRUE(h.sent.empty());
}

}  // namespace surface_views_test
}  // namespace
}  // namespace velthor::app::surfaces::qt
