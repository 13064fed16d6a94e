#pragma once
// The approver window's content: "Loading Velthor identity…" until the
// session is ready, then the approval list: a splitter with the sidebar
// ("approver.sidebar": the "Pending · n" and "History" sections, rows tagged
// with their grant id, the empty overlay) and the detail column
// ("approver.detail": the six-way choice of the detail model). The toolbar
// ("approver.toolbar") holds Refresh ("approver.refresh", Ctrl+R, disabled and
// spinning while refreshing), Settings ("approver.settings") and, when given,
// MCP Setup ("approver.mcp"). The approver alert shows as a window-modal
// message box ("approver.alert") while the error presentation places it on the
// window (or when there is none); its dismissal sends alert dismissal.
// Selecting a row sends grantSelected; render() never echoes a selection.

#include <QPointer>
#include <QWidget>

#include <optional>

#include "app/surfaces/qt/shared_views.hpp"

class QAction;
class QListWidget;
class QMessageBox;
class QStackedWidget;
class QToolBar;

namespace velthor::app::surfaces::qt {

class ApprovalErrorPresentation;
class GrantDetailView;
class LoadingButton;

class ApproverView final : public QWidget {
public:
    struct Inputs {
        ApproverRead read;
        ApproverIntents* intents = nullptr;  // required; outlives the view
        std::function<void()> openPreferences;
        std::function<void()> openMCPSetup;  // none: no MCP button
        ApprovalErrorPresentation* errorPresentation = nullptr;
    };

    explicit ApproverView(Inputs inputs, QWidget* parent = nullptr);

    void render(const approver::ApproverState& state);
    QToolBar* toolbar() const noexcept { return toolbar_; }
    GrantDetailView* detailView() const noexcept { return detail_; }

private:
    void renderSidebar(const approver::ApproverState& state);
    void renderDetail(const approver::ApproverState& state);
    void renderAlert(const approver::ApproverState& state);

    Inputs inputs_;
    QStackedWidget* pages_;
    QWidget* loading_;
    QWidget* list_;
    QListWidget* sidebar_;
    QStackedWidget* overlay_;
    QWidget* detailColumn_;
    QWidget* detailContent_ = nullptr;
    GrantDetailView* detail_ = nullptr;
    std::optional<DetailChoice> shownChoice_;
    std::optional<SidebarModel> shownSidebar_;
    QToolBar* toolbar_;
    LoadingButton* refresh_;
    QAction* refreshAction_;
    QPointer<QMessageBox> alertBox_;
    std::optional<approver::ApproverAlert> shownAlert_;
    bool rendering_ = false;
};

}  // namespace velthor::app::surfaces::qt
