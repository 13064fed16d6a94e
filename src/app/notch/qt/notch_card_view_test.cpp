// Offscreen tests of the notch card views: what they show for a state, the
// actions they send, the rendered reports, and the live screens' inset.

#include <gtest/gtest.h>

#include <set>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/approver/testing/approver_fixtures.hpp"
#include "app/notch/qt/notch_card_view.hpp"
#include "app/notch/qt/qt_notch_platform.hpp"
#include "app/surfaces/approver_intents_actions.hpp"

namespace velthor::app::notch::qt {
namespace {
namespace notch_card_view_test {

class NotchQtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[32] = "velthor_app_notch_qt";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
[[maybe_unused]] const auto* const kNotchQtEnvironment = ::testing::AddGlobalTestEnvironment(new NotchQtEnvironment);

struct CardViewHarness {
    approver::ApproverState state;
    std::vector<approver::ApproverAction> sent;
    std::unique_ptr<surfaces::ApproverIntents> intents =
        surfaces::approverActionIntents([this](approver::ApproverAction action) { sent.push_back(std::move(action)); });
    std::vector<std::optional<Identity>> reports;
    int openApps = 0;
    int compacts = 0;
    double now = 1000;

    CardViewHarness() { state.session = approver::ApproverState::Session::ready("realm"); }
    std::unique_ptr<NotchCardView> view() {
        auto made = std::make_unique<NotchCardView>(
            [this]() -> const approver::ApproverState& { return state; }, *intents,
            NotchCardActions{.openApp = [this] { ++openApps; },
                             .compact = [this] { ++compacts; },
                             .rendered = [this](std::optional<Identity> id) { reports.push_back(std::move(id)); }});
        made->setClock([this] { return now; });
        made->render();
        return made;
    }
    void select(const approver::ApproverGrantDetail& grant) {
        state.setSelectedGrantID(grant.id());
        state.setSelectedGrant(grant);
    }
    // The one pending grant, selected.
    void present(const approver::ApproverGrantDetail& grant) {
        state.realmDetails = {grant};
        select(grant);
    }
};

QString labelText(QWidget* root, const char* name) {
    auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing>");
}

approver::ApproverGrantDetail viewAccessGrant() {
    auto request =
        approver::testing::accessRequest(1, {approver::testing::resolved("Vault", "Item", "Token", "Vault")});
    request.context.description = "Deploy the site";
    request.context.model = "gpt";
    request.context.path = "/srv/site";
    request.expiresAt = 1062;
    return approver::ApproverGrantDetail{request};
}

approver::ApproverGrantDetail viewSSHGrant() {
    auto request = approver::testing::accessRequest(2);
    request.operation = "ssh_sign";
    request.scope = schema::RealmScope{};
    request.scope->item = "deploy key";
    request.context.sshOperation = "git-upload-pack";
    request.context.clientName = "agent_7";
    request.context.path = "/Users/a/src/proj";
    request.context.destination = "github.com";
    return approver::ApproverGrantDetail{request};
}

// An SSH grant that allows export (so its card offers reuse), selected on the
// harness's card.
approver::ApproverGrantDetail selectExportableSSHGrant(CardViewHarness& h) {
    auto grant = viewSSHGrant();
    grant.request.allowExport = true;
    h.present(grant);
    return grant;
}

TEST(NotchCardViewTest, AccessGrantCardShowsHeadingCountdownAndReportsItsIdentity) {
    CardViewHarness h;
    const auto grant = viewAccessGrant();
    h.present(grant);
    h.now = 1062 - 61.2;
    auto view = h.view();
    ASSERT_NE(view->findChild<QWidget*>(QStringLiteral("notch.grant")), nullptr);
    EXPECT_EQ(labelText(view.get(), "notch.grant.title"), "Deploy the site");
    EXPECT_EQ(labelText(view.get(), "notch.grant.model"), "gpt");
    EXPECT_EQ(labelText(view.get(), "notch.grant.path"), "/srv/site");
    EXPECT_EQ(labelText(view.get(), "notch.grant.remaining"), "1:02");
    EXPECT_EQ(labelText(view.get(), "notch.grant.section"), "REQUESTED ACCESS");
    EXPECT_NE(view->findChild<QPushButton*>(QStringLiteral("mac.approve-request")), nullptr);
    EXPECT_FALSE(view->findChild<QComboBox*>(QStringLiteral("notch.picker"))->isVisibleTo(view.get()));
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0], (Identity{grant.request.requestID, grant.request.digest}));

    // The countdown steps in place; at the expiry the request leaves.
    h.now = 1061;
    view->render();
    EXPECT_EQ(labelText(view.get(), "notch.grant.remaining"), "0:01");
    EXPECT_EQ(h.reports.size(), 1u);
    // The countdown takes the card's locale.
    view->setLocale(QLocale(QLocale::Finnish, QLocale::Finland));
    h.now = 1062 - 61.2;
    view->render();
    EXPECT_EQ(labelText(view.get(), "notch.grant.remaining"), "1.02");
    view->setLocale(QLocale(QLocale::German, QLocale::Germany));
    view->render();
    EXPECT_EQ(labelText(view.get(), "notch.grant.remaining"), "1:02");
    h.now = 1062;
    view->render();
    EXPECT_NE(view->findChild<QWidget*>(QStringLiteral("notch.empty")), nullptr);
    ASSERT_EQ(h.reports.size(), 2u);
    EXPECT_EQ(h.reports[1], std::nullopt);
}

TEST(NotchCardViewTest, SSHSummaryRowsComeFromTheRequest) {
    CardViewHarness h;
    const auto grant = viewSSHGrant();
    h.present(grant);
    auto view = h.view();
    EXPECT_EQ(labelText(view.get(), "notch.ssh.key"), "deploy key");
    EXPECT_EQ(labelText(view.get(), "notch.ssh.command"), "git-upload-pack");
    EXPECT_EQ(labelText(view.get(), "notch.ssh.row.App"), "Unknown");
    EXPECT_EQ(labelText(view.get(), "notch.ssh.row.Project"), "proj");
    EXPECT_EQ(labelText(view.get(), "notch.ssh.target"), "Reported target: github.com");
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("notch.grant.remaining")), nullptr);
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("notch.grant.reuse")), nullptr) << "no export: no reuse";
}

// The path line at the card's width: a path that fits stays whole on one
// line; a long one takes at most two lines, each within the width, and keeps
// its start and its end around an ellipsis. It stays selectable.
TEST(NotchCardViewTest, ThePathTakesAtMostTwoLinesTruncatedInTheMiddle) {
    std::string longPath = "/home/dev";
    for (int i = 0; i < 40; ++i) longPath += "/segment" + std::to_string(i);
    longPath += "/main.cpp";
    struct Case {
        std::string path;
        bool elided;
    };
    for (const auto& c : {Case{"/srv/site", false}, Case{longPath, true}}) {
        SCOPED_TRACE(c.path);
        CardViewHarness h;
        auto grant = viewAccessGrant();
        grant.request.context.path = c.path;
        h.present(grant);
        auto view = h.view();
        view->show();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        auto* path = view->findChild<QLabel*>(QStringLiteral("notch.grant.path"));
        ASSERT_NE(path, nullptr);
        const QStringList lines = path->text().split(QLatin1Char('\n'));
        EXPECT_LE(lines.size(), 2);
        for (const QString& line : lines) {
            EXPECT_LE(path->fontMetrics().horizontalAdvance(line), path->contentsRect().width()) << line.toStdString();
        }
        const QString shown = lines.join(QString());
        if (c.elided) {
            EXPECT_EQ(lines.size(), 2);
            EXPECT_TRUE(shown.startsWith(QStringLiteral("/home/dev/segment0/"))) << shown.toStdString();
            EXPECT_TRUE(shown.endsWith(QStringLiteral("/main.cpp"))) << shown.toStdString();
            EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        } else {
            EXPECT_EQ(path->text().toStdString(), c.path);
        }
        EXPECT_TRUE(path->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_FALSE(path->wordWrap());
    }
}

// The SSH heading's key name and detail text stand in a column of spacing 6
// inside the summary's spacing of 10; the countdown's digits are of equal
// width.
TEST(NotchCardViewTest, SSHHeaderSpacingAndEqualWidthCountdownDigits) {
    CardViewHarness h;
    auto ssh = viewSSHGrant();
    ssh.request.context.description = "Fetch the release branch";
    h.present(ssh);
    auto view = h.view();
    auto* header = view->findChild<QWidget*>(QStringLiteral("notch.ssh.header"));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->layout()->spacing(), 6);
    EXPECT_EQ(header->findChild<QLabel*>(QStringLiteral("notch.ssh.key"))->parentWidget(), header);
    auto* detail = header->findChild<QLabel*>(QStringLiteral("notch.ssh.detail"));
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->parentWidget(), header);
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("notch.ssh"))->layout()->spacing(), 10);

    CardViewHarness access;
    access.present(viewAccessGrant());
    auto card = access.view();
    auto* remaining = card->findChild<QLabel*>(QStringLiteral("notch.grant.remaining"));
    ASSERT_NE(remaining, nullptr);
    const QFontMetrics metrics(remaining->font());
    for (char digit = '1'; digit <= '9'; ++digit) {
        EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char(digit)), metrics.horizontalAdvance(QLatin1Char('0'))) << digit;
    }
}

// An SSH grant that allows export: the settings' reuse controls with the Shift
// hint under the key details; they send the approver's reuse actions for the
// card's grant and show the state the card renders.
TEST(NotchCardViewTest, SSHGrantCardPlacesTheReuseControlsWithTheShiftHint) {
    CardViewHarness h;
    const auto grant = selectExportableSSHGrant(h);
    auto view = h.view();
    view->show();
    auto* reuse = view->findChild<QWidget*>(QStringLiteral("notch.grant.reuse"));
    ASSERT_NE(reuse, nullptr);
    auto* toggle = reuse->findChild<QCheckBox*>(QStringLiteral("ssh.reuse"));
    auto* menu = reuse->findChild<QComboBox*>(QStringLiteral("ssh.reuse.duration"));
    ASSERT_NE(toggle, nullptr);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(toggle->text(), "Reuse approval");
    EXPECT_TRUE(reuse->isEnabled());
    EXPECT_FALSE(menu->isVisible()) << "no menu while reuse is off";
    EXPECT_TRUE(reuse->findChild<QLabel*>(QStringLiteral("ssh.reuse.caption"))->isVisible());
    EXPECT_EQ(labelText(reuse, "ssh.reuse.shift-hint"), "Tap Shift to toggle reuse while this card has keyboard focus.");
    EXPECT_TRUE(reuse->findChild<QLabel*>(QStringLiteral("ssh.reuse.shift-hint"))->isVisible());

    toggle->click();
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0], approver::ApproverAction(approver::approver_action::SSHApprovalReuseToggled{grant}));
    // The feature (or a Shift tap) turned reuse on: the card's next render shows it.
    h.state.sshApprovalReuseEnabled = true;
    view->render();
    EXPECT_TRUE(toggle->isChecked());
    ASSERT_TRUE(menu->isVisible());
    menu->activated(2);
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.sent[1], approver::ApproverAction(approver::approver_action::SSHApprovalReuseDurationSelected{
                             approver::SSHApprovalReuseDuration::oneHour, grant}));
    // A decision in flight: the card keeps the controls but they take nothing.
    h.state.setDecision(grant.id(),
                        approver::ApproverState::DecisionProgress{grant, approver::ApprovalDecision::approve});
    h.state.sshApprovalReuseEnabled = true;
    view->render();
    reuse = view->findChild<QWidget*>(QStringLiteral("notch.grant.reuse"));
    ASSERT_NE(reuse, nullptr);
    EXPECT_FALSE(reuse->isEnabled());

    // Decision pending on the request: no reuse controls.
    auto pending = grant;
    pending.request.decisionPending = true;
    CardViewHarness p;
    p.state.realmDetails = {pending};
    p.select(pending);
    auto pendingView = p.view();
    EXPECT_EQ(pendingView->findChild<QWidget*>(QStringLiteral("notch.grant.reuse")), nullptr);
}

TEST(NotchCardViewTest, ReuseBoxFollowsTheReuseStateWithoutARebuild) {
    CardViewHarness h;
    const auto grant = selectExportableSSHGrant(h);
    auto view = h.view();
    auto* controls = view->findChild<QWidget*>(QStringLiteral("notch.grant.reuse"));
    ASSERT_NE(controls, nullptr);
    auto* reuse = controls->findChild<QCheckBox*>(QStringLiteral("ssh.reuse"));
    ASSERT_NE(reuse, nullptr);
    EXPECT_FALSE(reuse->isChecked());
    // A Shift tap changes only the state: the same card shows it on its next render.
    for (const bool enabled : {true, false}) {
        h.state.sshApprovalReuseEnabled = enabled;
        view->render();
        EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("notch.grant.reuse")), controls);
        EXPECT_EQ(reuse->isChecked(), enabled);
    }
}

// The card's scroll area, 320 high at most, brings the item search field to
// its top when matching starts (the card shown while a group is edited, and
// each new editing revision); the search panel is at least 320 high.
TEST(NotchCardViewTest, GrantCardScrollsTheItemSearchToTheTopWhenMatchingStarts) {
    CardViewHarness h;
    auto request = approver::testing::accessRequest(
        1, {approver::testing::unresolved("Vault", "Item"), approver::testing::unresolved("Vault", "Other")});
    request.context.description = "Deploy the site";
    request.context.path = "/srv/site";
    request.expiresAt = 4000;
    const approver::ApproverGrantDetail grant{request};
    h.present(grant);
    h.state.candidatesLoaded = true;
    h.state.catalogItems = approver::catalogItemsFrom({approver::testing::candidate("v", "1", "Item one", "Vault")});
    auto view = h.view();
    view->show();
    QTest::qWait(1);
    auto* scroll = view->findChild<QScrollArea*>(QStringLiteral("notch.grant.scroll"));
    ASSERT_NE(scroll, nullptr);
    EXPECT_LE(scroll->height(), 320);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);  // nothing edited: the top of the card
    const auto searchTop = [&] {
        auto* field = view->findChild<QWidget*>(QStringLiteral("reference.search"));
        return field->mapTo(scroll->viewport(), QPoint(0, 0)).y();
    };

    // Editing starts: the search field goes to the top edge.
    h.state.referenceMatching.editingGroupID = "Vault/Item";
    h.state.referenceMatching.editingRevision = 1;
    view->render();
    QTest::qWait(1);
    EXPECT_GE(view->findChild<QWidget*>(QStringLiteral("reference.panel"))->height(), 320);
    EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
    EXPECT_EQ(searchTop(), 0);

    // Scrolled back by the user: renders of the same revision leave it there.
    scroll->verticalScrollBar()->setValue(0);
    view->render();
    QTest::qWait(1);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
    // A new revision (the other group edited) brings the field back.
    h.state.referenceMatching.editingGroupID = "Vault/Other";
    h.state.referenceMatching.editingRevision = 2;
    view->render();
    QTest::qWait(1);
    EXPECT_EQ(searchTop(), 0);

    // A card built while a group is edited scrolls at once.
    auto second = h.view();
    second->show();
    QTest::qWait(1);
    auto* secondScroll = second->findChild<QScrollArea*>(QStringLiteral("notch.grant.scroll"));
    auto* field = second->findChild<QWidget*>(QStringLiteral("reference.search"));
    EXPECT_EQ(field->mapTo(secondScroll->viewport(), QPoint(0, 0)).y(), 0);
}

// Hidden, the card reports none and keeps quiet on its ticks; shown again, it
// reports the grant it draws.
TEST(NotchCardViewTest, AHiddenCardReportsNothingOnItsTicks) {
    CardViewHarness h;
    const auto grant = viewAccessGrant();
    h.present(grant);
    auto view = h.view();
    view->show();
    const Identity identity{grant.request.requestID, grant.request.digest};
    ASSERT_EQ(h.reports, (std::vector<std::optional<Identity>>{identity}));
    view->hide();
    view->render();  // the next tick
    view->render();
    EXPECT_EQ(h.reports, (std::vector<std::optional<Identity>>{identity, std::nullopt}));
    view->show();
    EXPECT_EQ(h.reports, (std::vector<std::optional<Identity>>{identity, std::nullopt, identity}));
}

TEST(NotchCardViewTest, SummaryPickerAndErrorBlockSendTheirActions) {
    CardViewHarness h;
    const auto access = viewAccessGrant();
    const auto ssh = viewSSHGrant();
    h.state.realmDetails = {access, ssh};
    h.state.setSelectedGrantID("elsewhere");
    h.state.alert = approver::ApproverAlert::make("Could not send the approval.");
    auto view = h.view();

    auto* picker = view->findChild<QComboBox*>(QStringLiteral("notch.picker"));
    ASSERT_TRUE(picker->isVisibleTo(view.get()));
    EXPECT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->itemText(1), QString::fromUtf8("SSH \u00B7 deploy key \u00B7 git-upload-pack"));
    EXPECT_EQ(picker->toolTip(), "Choose one of 2 pending requests");
    EXPECT_EQ(labelText(view.get(), "notch.summary.headline"), "Deploy the site");
    EXPECT_EQ(labelText(view.get(), "notch.error.message"), "Could not send the approval.");
    EXPECT_TRUE(h.reports.empty());

    view->findChild<QPushButton*>(QStringLiteral("notch.summary.review"))->click();
    view->findChild<QPushButton*>(QStringLiteral("notch.error.dismiss"))->click();
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.sent[0], approver::ApproverAction(approver::approver_action::GrantSelected{access.id()}));
    EXPECT_EQ(h.sent[1], approver::ApproverAction(approver::approver_action::AlertDismissed{}));
    EXPECT_EQ(h.openApps, 0);
    EXPECT_EQ(h.compacts, 0);
    QTest::mouseClick(view->findChild<QWidget*>(QStringLiteral("notch.collapse")), Qt::LeftButton);
    QTest::mouseClick(view->findChild<QWidget*>(QStringLiteral("notch.open")), Qt::LeftButton);
    EXPECT_EQ(h.compacts, 1);
    EXPECT_EQ(h.openApps, 1);

    // Not ready: the set-up content whatever is pending.
    h.state.session = approver::ApproverState::Session::loading();
    view->render();
    EXPECT_NE(view->findChild<QWidget*>(QStringLiteral("notch.setup")), nullptr);
}

TEST(NotchCardViewTest, CompactCountFollowsThePendingList) {
    CardViewHarness h;
    h.state.realmDetails = {viewAccessGrant(), viewSSHGrant()};
    int shows = 0;
    NotchCompactView count([&h]() -> const approver::ApproverState& { return h.state; }, [&shows] { ++shows; }, true);
    count.setClock([&h] { return h.now; });
    count.render();
    EXPECT_EQ(count.button()->text(), "2");
    h.now = 1062;  // the access request expires
    count.render();
    EXPECT_EQ(count.button()->text(), "1");
    count.button()->click();
    EXPECT_EQ(shows, 1);
}

TEST(NotchCardViewTest, LiveScreensHaveNoNotch) {
    QtNotchScreens screens;
    const auto list = screens.screens();
    ASSERT_FALSE(list.empty());
    for (const auto& screen : list) {
        EXPECT_EQ(screen.topInset, 0);
        EXPECT_NE(QtNotchScreens::screenFor(screen), nullptr);
    }
    ASSERT_TRUE(screens.mainScreen());
    EXPECT_EQ(screens.mainScreen()->topInset, 0);
}

}  // namespace notch_card_view_test
}  // namespace
}  // namespace velthor::app::notch::qt

namespace velthor::app::notch::qt {
namespace {
namespace notch_card_view_test {

// Pictures of the HUD card for an access and an SSH request, written to the
// build tree (screenshots/notch-hud-*.png) and checked to hold a drawn card.
TEST(NotchCardViewTest, HUDCardPictures) {
    for (const bool ssh : {false, true}) {
        CardViewHarness h;
        auto grant = ssh ? viewSSHGrant() : viewAccessGrant();
        grant.request.allowExport = ssh;  // the SSH card with its reuse controls
        h.state.realmDetails = {grant};
        h.select(grant);
        h.now = 1000;
        auto view = h.view().release();
        QtNotchHUD hud(view, nullptr, nullptr);
        hud.show(*QtNotchScreens().mainScreen());
        QApplication::processEvents();
        const QImage image = hud.hud().window()->grab().toImage();
        ASSERT_GT(image.width(), 420) << ssh;
        ASSERT_GT(image.height(), 200) << ssh;
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 4) {
            for (int x = 0; x < image.width(); x += 4) {
                colours.insert(image.pixel(x, y));
            }
        }
        EXPECT_GT(colours.size(), 8u) << ssh;
        const QString dir = QStringLiteral(VELTHOR_BUILD_DIR "/screenshots");
        QDir().mkpath(dir);
        EXPECT_TRUE(image.save(dir + (ssh ? "/notch-hud-ssh.png" : "/notch-hud-access.png"))) << ssh;
    }
}

}  // namespace notch_card_view_test
}  // namespace
}  // namespace velthor::app::notch::qt
