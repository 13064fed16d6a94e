#pragma once
// The onboarding and device setup screens as Qt widgets. Each reads the
// enrollment feature's state through its binding at render() (the owner calls
// it after the store changed) and sends the feature's actions; nothing is kept
// besides the title field's focus, the rows' hover and the completion screen's
// `copied`. Object names (stable, for tests and accessibility tools) are given
// beside each class.

#include <QFrame>
#include <QPalette>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/clients/clipboard_client.hpp"
#include "app/onboarding/enrollment_screens.hpp"
#include "app/store/store.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace velthor::app::onboarding::views {

struct EnrollmentViewBinding {
    std::function<const onboarding::EnrollmentState&()> read;
    // Sends an action; answers the store's task over the work it started.
    std::function<store::StoreTask(onboarding::EnrollmentAction)> send;
    // What the paste button hands over when pressed: the clipboard's text, or
    // nothing when it holds none.
    std::function<std::optional<std::string>()> pastedText;
};

// The dark appearance of the onboarding pages (white foreground). Content made
// for a page takes it before its children are made, so that texts drawn in a
// derived colour (the secondary style) derive it from white.
QPalette onboardingPalette();

// The page frame ("realmOnboardingView"): a scroll area over a dark page with
// a radial gradient; one column at most 460 px wide with 28 px padding,
// centred vertically while it fits: the app icon ("onboarding.icon"), the title
// ("onboarding.title"), the introduction ("onboarding.introduction"), then the
// content.
class RealmOnboardingView : public QScrollArea {
public:
    RealmOnboardingView(const onboarding::screens::OnboardingPageModel& page, QWidget* content,
                        QWidget* parent = nullptr);
    void setIntroduction(std::string_view introduction);
};

// The enrollment card ("realmEnrollmentControls"): "enrollment.progress" (with
// "enrollment.progressText"), "enrollment.readyText", "enrollment.chooseVault",
// "enrollment.chooserText", "enrollment.titleGroup" with
// "mac.realm.alternate-title" and "mac.realm.item-title", "enrollment.error",
// "enrollment.installCLI", "enrollment.checkAgain", "mac.realm.find-vaults",
// "enrollment.vaults" with one "enrollment.vault" row per vault (children
// "name", "id", "spinner", "arrow"), "enrollment.enrollingText". Each time it
// appears in checkingCLI it sends checkCLITapped; that work is cancelled when
// it disappears.
class RealmEnrollmentControls : public QFrame {
public:
    explicit RealmEnrollmentControls(EnrollmentViewBinding binding, QWidget* parent = nullptr);
    ~RealmEnrollmentControls() override;
    void render();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void renderRows(const std::vector<onboarding::screens::VaultRowModel>& rows);

    EnrollmentViewBinding binding_;
    std::optional<onboarding::screens::EnrollmentCardModel> shown_;
    std::optional<bool> lastUsesAlternateTitle_;
    store::StoreTask appearance_;
    QWidget* progress_ = nullptr;
    QLabel* progressText_ = nullptr;
    QLabel* readyText_ = nullptr;
    QLabel* chooseVault_ = nullptr;
    QLabel* chooserText_ = nullptr;
    QWidget* titleGroup_ = nullptr;
    QCheckBox* alternateTitle_ = nullptr;
    QLineEdit* itemTitle_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* installCLI_ = nullptr;
    QPushButton* checkAgain_ = nullptr;
    QPushButton* findVaults_ = nullptr;
    QWidget* vaults_ = nullptr;
    QVBoxLayout* vaultRows_ = nullptr;
    QLabel* enrollingText_ = nullptr;
};

// The new device's side of the clipboard exchange ("realmSetupRequestControls"):
// "realm.setup-request-help", "realm.copy-setup-request",
// "realm.setup-request-copied", "realm.paste-enrollment", "realm.submitting",
// "realm.error". The whole column is disabled while submitting.
class RealmSetupRequestControls : public QWidget {
public:
    explicit RealmSetupRequestControls(EnrollmentViewBinding binding, QWidget* parent = nullptr);
    void render();

private:
    EnrollmentViewBinding binding_;
    QLabel* copied_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* error_ = nullptr;
};

// The enrolled device's section "Agents and Devices" ("macRealmDeviceSetupSection"):
// "device.copy-mcp-setup", "device.paste-setup-request", "device.enrolling",
// "device.status".
class MacRealmDeviceSetupSection : public QFrame {
public:
    explicit MacRealmDeviceSetupSection(EnrollmentViewBinding binding, QWidget* parent = nullptr);
    void render();

private:
    EnrollmentViewBinding binding_;
    QPushButton* paste_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* status_ = nullptr;
};

// The welcome screen ("realmWelcome"): the page frame with the enrollment card
// and the disclosure "realm.other-mac" (collapsed at first) over the setup
// request controls. `realmEnabled` is the app state's `enabled`.
class RealmWelcomeView : public QWidget {
public:
    RealmWelcomeView(EnrollmentViewBinding binding, std::function<bool()> realmEnabled, QWidget* parent = nullptr);
    void render();

private:
    std::function<bool()> realmEnabled_;
    RealmOnboardingView* page_ = nullptr;
    RealmEnrollmentControls* card_ = nullptr;
    QToolButton* disclosure_ = nullptr;
    QWidget* disclosed_ = nullptr;
    RealmSetupRequestControls* controls_ = nullptr;
};

// The ready screen ("macRequesterCompletion"): with instructions,
// "completion.caption", the copy button "mac.realm.copy-mcp-setup" (Return)
// and, once copied, "completion.copied"; without, "completion.unavailable";
// always "done" (Escape). The instructions are computed again at each render.
class MacRequesterCompletionView : public QWidget {
public:
    struct Inputs {
        std::function<void()> done;
        clients::ClipboardClient clipboard;
        std::function<std::optional<std::string>()> instructions;
    };
    explicit MacRequesterCompletionView(Inputs inputs, QWidget* parent = nullptr);
    void render();
    void copyInstructions();

private:
    Inputs inputs_;
    bool copied_ = false;
    std::optional<std::string> instructions_;  // of the last render
    QWidget* copyColumn_ = nullptr;
    QLabel* copiedLabel_ = nullptr;
    QLabel* unavailable_ = nullptr;
};

}  // namespace velthor::app::onboarding::views
