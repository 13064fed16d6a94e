#pragma once
// The content of the main window: loading, the failure screen with Retry,
// onboarding, the completion screen for agents, or the approver.
//
// Choosing the screen (rootScreen): not loaded -> "Setup Unavailable" when an
// error text is there, else "Loading Velthor". Loaded -> welcome while the
// device cannot approve; token setup while it can but is not ready (enabled
// and token present); once ready, the completion screen when the device can
// request and either onboarding was never finished or the MCP setup is being
// shown; the approver otherwise.
//
// Above a loaded page, the banner "coreUnreachable" (its label "coreUnreachableText"
// holding the error text, and a button "retryConnection") shows while the last
// snapshot refresh failed (loaded and an error text): the core is not
// reachable, and what the page shows may be out of date. Its Retry sends
// activated.
//
// The view reads its inputs through a RootViewBinding and redraws on
// refresh() (the owner calls it when the store's fields change). It sends:
// task once, when first shown (its work is cancelled when the view goes);
// activated for each tap on Retry and each change of the scene phase to
// active after the first value; showMCPSetup from the approver's MCP action;
// hideMCPSetup after the completion action has stored didFinishOnboarding.
//
// Pages carry the object names "velthorLoadingView", "setupUnavailable"
// (button "retry"), "realmWelcomeView", "realmApproverTokenSetupView",
// "macRequesterCompletionView" (the binding's completion content, or the
// button "done" alone), "approverView" (the binding's approver content, or the
// button "openMCPSetup" only when the device can request). The welcome page
// and the token setup page hold the binding's welcome and token setup content
// when it has one.

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;

namespace velthor::app::desktop {

enum class RootScreen { loading, unavailable, welcome, tokenSetup, completion, approver };

struct RootInputs {
    bool loaded = false;
    std::optional<std::string> error{};
    bool enabled = false;
    bool canApprove = false;
    bool canRequest = false;
    bool tokenPresent = false;
    bool showingMCPSetup = false;
    bool didFinishOnboarding = false;
    bool operator==(const RootInputs&) const = default;
};

RootScreen rootScreen(const RootInputs& inputs) noexcept;

enum class ScenePhase { active, inactive, background };

// True for a change to active; the first value is no change.
class ScenePhaseChanges {
public:
    bool becameActive(ScenePhase phase) noexcept;

private:
    std::optional<ScenePhase> last_;
};

enum class RootIntent { task, activated, showMCPSetup, hideMCPSetup };

struct RootViewBinding {
    // The store's fields (didFinishOnboarding is read from the flag below).
    std::function<RootInputs()> read;
    // Sends the intent; answers what cancels the work it started.
    std::function<std::function<void()>(RootIntent)> send;
    // The persisted "did finish onboarding" flag.
    std::function<bool()> didFinishOnboarding;
    std::function<void(bool)> setDidFinishOnboarding;
    // The approver's content for the "approverView" page, made with the page as
    // parent; `openMCPSetup` is empty unless the device can request (it sends
    // showMCPSetup). Unset: the page holds the "openMCPSetup" button instead.
    std::function<QWidget*(QWidget* page, std::function<void()> openMCPSetup)> makeApprover{};
    // The welcome screen's content, made with the page as parent. Unset: the
    // "realmWelcomeView" page stays empty.
    std::function<QWidget*(QWidget* page)> makeWelcome{};
    // The token setup screen's content (the token editor), made with the page
    // as parent. Unset: the "realmApproverTokenSetupView" page stays empty.
    std::function<QWidget*(QWidget* page)> makeTokenSetup{};
    // The completion screen's content; `done` stores didFinishOnboarding and
    // sends hideMCPSetup. Unset: the page holds the "done" button alone.
    std::function<QWidget*(QWidget* page, std::function<void()> done)> makeCompletion{};
};

class VelthorRootView : public QWidget {
public:
    explicit VelthorRootView(RootViewBinding binding, QWidget* parent = nullptr);
    ~VelthorRootView() override;

    void refresh();
    void setScenePhase(ScenePhase phase);
    RootScreen shownScreen() const noexcept { return shown_->screen; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Shown {
        RootScreen screen;
        RootInputs inputs;
    };
    QWidget* makePage(RootScreen screen, const RootInputs& inputs);
    void showBanner(const RootInputs& inputs);
    void finishOnboarding();

    RootViewBinding binding_;
    std::optional<Shown> shown_;
    QWidget* page_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    ScenePhaseChanges phases_;
    bool appeared_ = false;
    std::function<void()> cancelAppearanceTask_;
};

}  // namespace velthor::app::desktop
