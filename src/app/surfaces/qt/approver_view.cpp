/*
 * Builds the approver page once in the constructor, then redraws it from the whole state passed to
 * render(). A render first picks the loading page or the splitter, then brings the sidebar, the
 * detail column and the alert up to date. Those three steps compare what is wanted with what was
 * last shown and rebuild their widgets only on a difference, so an unrelated state change leaves
 * them in place. User input leaves through inputs_.intents and comes back as a new state, while
 * rendering_ keeps the sidebar from reporting its own redraw as a user's choice.
 */
#include "app/surfaces/qt/approver_view.hpp"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/surfaces/qt/error_presentation.hpp"
#include "app/surfaces/qt/grant_detail_view.hpp"
#include "app/surfaces/qt/request_views.hpp"

namespace velthor::app::surfaces::qt {

namespace {

// Holds the id that the selection handler sends and that renderSidebar() matches against the
// model's selection.
constexpr int kTagRole = Qt::UserRole + 1;

// Without item flags the row can't be selected, so a header never reaches the selection handler.
// The list owns both the item and the label.
void addHeader(QListWidget* list, const std::string& title) {
    auto* item = new QListWidgetItem(list);
    item->setFlags(Qt::NoItemFlags);
    auto* label = makeSectionTitle(title);
    item->setSizeHint(label->sizeHint());
    list->setItemWidget(item, label);
}

// The item carries the tag and the row widget does the drawing. An item does not take its size
// from the widget set on it, so the size hint is copied over.
void addRow(QListWidget* list, const GrantRowModel& model, const std::string& tag) {
    auto* item = new QListWidgetItem(list);
    item->setData(kTagRole, qText(tag));
    auto* row = new GrantRowWidget(model);
    item->setSizeHint(row->sizeHint());
    list->setItemWidget(item, row);
}

}  // namespace

ApproverView::ApproverView(Inputs inputs, QWidget* parent) : QWidget(parent), inputs_(std::move(inputs)) {
    setObjectName(QStringLiteral("approver.view"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName(QStringLiteral("approver.toolbar"));
    refresh_ = new LoadingButton(toolbar_);
    refresh_->setObjectName(QStringLiteral("approver.refresh"));
    refresh_->setText(QStringLiteral("Refresh Requests"));
    setSymbol(refresh_, "arrow.clockwise");
    refresh_->setToolTip(qText(std::string(kRefreshHelp)));
    refresh_->setAccessibleName(QStringLiteral("Refresh requests"));
    // Ctrl+R through an action of the view, so the key sends at once (a
    // button's own shortcut animates a click first).
    refreshAction_ = new QAction(QStringLiteral("Refresh Requests"), this);
    refreshAction_->setObjectName(QStringLiteral("approver.refresh.action"));
    refreshAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    refreshAction_->setShortcutContext(Qt::WindowShortcut);
    // A shortcut works only once its action belongs to a widget; the toolbar holds the button, not
    // this action.
    addAction(refreshAction_);
    QObject::connect(refreshAction_, &QAction::triggered, this,
                     [this] { inputs_.intents->manualRefresh(); });
    // The button goes through the action, so click and key share the one connection that calls
    // manualRefresh().
    QObject::connect(refresh_, &QToolButton::clicked, refreshAction_, &QAction::trigger);
    toolbar_->addWidget(refresh_);
    auto* settings = toolbar_->addAction(QStringLiteral("Settings"));
    settings->setObjectName(QStringLiteral("approver.settings"));
    settings->setToolTip(qText(std::string(kSettingsHelp)));
    setSymbol(settings, "gearshape");
    QObject::connect(settings, &QAction::triggered, this, [this] {
        if (inputs_.openPreferences) {
            inputs_.openPreferences();
        }
    });
    // Tested once here because the button exists only with its callback. Settings is always
    // present, so its callback is tested at each click instead.
    if (inputs_.openMCPSetup) {
        auto* mcp = toolbar_->addAction(QStringLiteral("MCP Setup"));
        mcp->setObjectName(QStringLiteral("approver.mcp"));
        setSymbol(mcp, "terminal");
        QObject::connect(mcp, &QAction::triggered, this, [this] { inputs_.openMCPSetup(); });
    }
    layout->addWidget(toolbar_);

    pages_ = new QStackedWidget(this);
    loading_ = makeLoadingView("Loading Velthor identity\u2026", pages_);
    pages_->addWidget(loading_);

    auto* splitter = new QSplitter(Qt::Horizontal, pages_);
    // list_ is the whole splitter page, sidebar and detail together, as the counterpart of
    // loading_.
    list_ = splitter;
    auto* sidebarColumn = new QStackedWidget(splitter);
    sidebarColumn->setObjectName(QStringLiteral("approver.sidebar.column"));
    sidebarColumn->setMinimumWidth(220);
    sidebarColumn->setMaximumWidth(340);
    sidebar_ = new QListWidget(sidebarColumn);
    sidebar_->setObjectName(QStringLiteral("approver.sidebar"));
    sidebar_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sidebar_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebarColumn->addWidget(sidebar_);
    // The same stack under a second name: page 0 is the list, and page 1, when there is one, is
    // the placeholder view.
    overlay_ = sidebarColumn;
    // Clearing and selecting rows from code can raise this signal too, so nothing is sent while
    // rendering_ is set. A cleared selection is sent as no id rather than skipped.
    QObject::connect(sidebar_, &QListWidget::itemSelectionChanged, this, [this] {
        if (rendering_) {
            return;
        }
        const auto selected = sidebar_->selectedItems();
        std::optional<std::string> id;
        if (!selected.isEmpty()) {
            id = selected.front()->data(kTagRole).toString().toStdString();
        }
        inputs_.intents->grantSelected(std::move(id));
    });
    detailColumn_ = new QWidget(splitter);
    detailColumn_->setObjectName(QStringLiteral("approver.detail"));
    detailColumn_->setMinimumWidth(360);
    // A layout built with a widget as its parent installs itself there; the next line and
    // renderDetail() fetch it through layout().
    new QVBoxLayout(detailColumn_);
    detailColumn_->layout()->setContentsMargins(0, 0, 0, 0);
    splitter->addWidget(sidebarColumn);
    splitter->addWidget(detailColumn_);
    // 260 and 540 add up to the 800 that ApproverWindow::build() gives the window, and 260 lies
    // within the column's limits of 220 and 340.
    splitter->setSizes({260, 540});
    pages_->addWidget(list_);
    layout->addWidget(pages_, 1);

    if (inputs_.errorPresentation) {
        // A change of surface moves the alert without any state change, so the state is read again
        // here. The guarded pointer turns a call that comes after the view is gone into a no-op.
        inputs_.errorPresentation->onSurfaceChanged([self = QPointer<ApproverView>(this)](std::optional<Surface>) {
            if (self) {
                self->renderAlert(self->inputs_.read());
            }
        });
    }
}

// While a loading title is set, the sidebar and detail keep their last content behind the loading
// page. The alert is brought up to date in both cases.
void ApproverView::render(const approver::ApproverState& state) {
    const auto loadingTitle = approverLoadingTitle(state);
    pages_->setCurrentWidget(loadingTitle ? loading_ : list_);
    refreshAction_->setEnabled(!loadingTitle && !state.isRefreshing);
    for (QObject* child : toolbar_->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child)) {
            widget->setVisible(!loadingTitle);
        }
    }
    for (QAction* action : toolbar_->actions()) {
        action->setVisible(!loadingTitle);
    }
    if (!loadingTitle) {
        refresh_->setLoading(loadingLabel(false, state.isRefreshing, !state.isRefreshing, std::nullopt, std::nullopt));
        refresh_->setEnabled(!state.isRefreshing);
        refreshAction_->setEnabled(!state.isRefreshing);
        renderSidebar(state);
        renderDetail(state);
    }
    renderAlert(state);
}

// Returns early when the model equals the one shown, which keeps the rows and the scroll position.
// Otherwise the whole list is built anew.
void ApproverView::renderSidebar(const approver::ApproverState& state) {
    auto model = sidebar(state);
    if (shownSidebar_ && *shownSidebar_ == model) {
        return;
    }
    // Must stay set until the selection below is restored. A return added in between would leave
    // the sidebar deaf to the user.
    rendering_ = true;
    sidebar_->clear();
    // The overlay: the empty or loading view over an empty list.
    while (overlay_->count() > 1) {
        // Page 0, the list itself, stays. Taking a page out of the stack does not destroy it,
        // hence the delete.
        QWidget* old = overlay_->widget(1);
        overlay_->removeWidget(old);
        delete old;
    }
    // Loading wins when the model carries both texts.
    if (model.overlayLoading || model.overlayEmpty) {
        QWidget* view = model.overlayLoading ? makeLoadingView(*model.overlayLoading)
                                             : makeEmptyView(*model.overlayEmpty);
        view->setObjectName(QStringLiteral("approver.sidebar.overlay"));
        overlay_->addWidget(view);
        overlay_->setCurrentWidget(view);
    } else {
        overlay_->setCurrentWidget(sidebar_);
    }
    if (model.hasContent) {
        addHeader(sidebar_, model.pendingHeader);
        if (model.noPendingLabel) {
            auto* item = new QListWidgetItem(QStringLiteral("No pending requests"), sidebar_);
            item->setFlags(Qt::NoItemFlags);
            item->setData(Qt::UserRole + 2, QStringLiteral("checkmark.shield"));
        }
        for (const auto& summary : model.pending) {
            addRow(sidebar_, grantRow(summary, std::nullopt), summary.grantID);
        }
        if (!model.history.empty()) {
            addHeader(sidebar_, "History");
            for (const auto& row : model.history) {
                // History rows are tagged with the request key, pending rows with the grant id;
                // model.selection is compared with both kinds.
                addRow(sidebar_, grantRow(row.summary, row.entry), approver::requestKey(row.entry.request));
            }
        }
    }
    // The first match wins and pending rows come first. With pending a and b and history b, the
    // rows are header, a, b, header, b, and row 2 is selected. Without a match nothing is
    // selected, as the list was cleared.
    for (int i = 0; i < sidebar_->count(); ++i) {
        QListWidgetItem* item = sidebar_->item(i);
        if (model.selection && item->data(kTagRole).toString() == qText(*model.selection)) {
            item->setSelected(true);
            // A selection made elsewhere (the card, a notification, the
            // keyboard) is brought into view.
            sidebar_->scrollToItem(item, QAbstractItemView::EnsureVisible);
            break;
        }
    }
    rendering_ = false;
    // Moved last, because the loops above still read the model.
    shownSidebar_ = std::move(model);
}

// Keeps the current view while kind, grant and history stay the same, so a detail view lives on
// across state changes and only receives the new state.
void ApproverView::renderDetail(const approver::ApproverState& state) {
    auto choice = detailChoice(state);
    const bool sameView = shownChoice_ && shownChoice_->kind == choice.kind && shownChoice_->grant == choice.grant &&
                          shownChoice_->history == choice.history;
    if (!sameView) {
        delete detailContent_;
        // detail_ points to the same object as detailContent_ when a grant is shown, so it must be
        // cleared along with it.
        detail_ = nullptr;
        switch (choice.kind) {
        case DetailKind::pendingDetail:
        case DetailKind::historyDetail:
            // The optionals are read unchecked: detailChoice() has to fill grant for these two
            // kinds, empty for the next two and loadingTitle for the last two.
            detail_ = new GrantDetailView(*choice.grant, choice.history, true, inputs_.read, *inputs_.intents,
                                          detailColumn_);
            detailContent_ = detail_;
            break;
        case DetailKind::dismissed:
        case DetailKind::nothingSelected:
            detailContent_ = makeEmptyView(*choice.empty, detailColumn_);
            break;
        case DetailKind::loadingResult:
        case DetailKind::loadingApproval:
            detailContent_ = makeLoadingView(*choice.loadingTitle, detailColumn_);
            break;
        }
        detailColumn_->layout()->addWidget(detailContent_);
        shownChoice_ = std::move(choice);
    }
    // Runs even when the view was kept, since the state can change under an unchanged choice.
    // detail_ is null for the empty and loading kinds.
    if (detail_) {
        detail_->render(state);
    }
}

void ApproverView::renderAlert(const approver::ApproverState& state) {
    const auto* presentation = inputs_.errorPresentation;
    const bool onWindow = presentation == nullptr || presentation->surface() == Surface::window;
    // If the presentation reports no surface at all, that isn't the window either, so no box is
    // wanted.
    const std::optional<approver::ApproverAlert> wanted = onWindow ? state.alert : std::nullopt;
    // The guarded pointer turns null if the box is destroyed from elsewhere, in which case an
    // alert that is still wanted is shown again.
    if (wanted == shownAlert_ && (!wanted || alertBox_)) {
        return;
    }
    shownAlert_ = wanted;
    if (alertBox_) {
        // Taken away (not dismissed by the user): close without reporting.
        QMessageBox* old = alertBox_;
        // Cleared before hiding, so that the finished handler would find no match for this box and
        // send no dismissal.
        alertBox_ = nullptr;
        old->deleteLater();
        old->hide();
    }
    if (!wanted) {
        return;
    }
    // Parented to the top-level window, where NativeWindow::sheetAttached() looks for modal
    // dialogs among its direct children.
    auto* box = new QMessageBox(QMessageBox::NoIcon, qText(wanted->title), qText(wanted->message.value_or("")),
                                QMessageBox::NoButton, window());
    box->setObjectName(QStringLiteral("approver.alert"));
    box->addButton(qText(wanted->button), QMessageBox::AcceptRole);
    box->setWindowModality(Qt::WindowModal);
    QObject::connect(box, &QMessageBox::finished, this, [this, box](int) {
        // Both fields are reset before alertDismissed(), so a render that it sets off starts
        // without a box, and the same alert can be shown again later. The box is still emitting
        // its signal, so its deletion is deferred.
        if (alertBox_ == box) {
            alertBox_ = nullptr;
            shownAlert_.reset();
            box->deleteLater();
            inputs_.intents->alertDismissed();
        }
    });
    alertBox_ = box;
    box->show();
}

}  // namespace velthor::app::surfaces::qt
