/*
 * Builds the tabs once and then redraws them from state owned elsewhere. refresh() reads one
 * snapshot through the binding, turns it into pane models and writes those to labels, buttons and
 * content slots. Clicks travel the other way as intents and change nothing here themselves, so the
 * owner has to call refresh() after its state changes; a tab change calls it directly. Beside
 * this, a hidden bridge widget watches the surrounding window through an event filter and passes
 * its activation and closing to the window handle.
 */
#include "app/preferences/preferences_view.hpp"

#include <QCloseEvent>
#include <QDialog>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/desktop/symbols.hpp"
#include "app/preferences/qt_text.hpp"
#include "app/preferences/update_controls.hpp"
#include "app/updates/change_signal.hpp"

namespace velthor::app::preferences {

namespace {

constexpr int kContentWidth = 560;
constexpr int kContentHeight = 480;
constexpr int kScenePadding = 20;


// Dims the label by copying the palette's placeholder colour into its text colour. With callout
// the font also shrinks to 92 percent, so a 10 point label becomes 9.2 points.
void makeSecondary(QLabel* label, bool callout) {
    if (callout) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.92);
        label->setFont(font);
    }
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

QLabel* plainLabel(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // Error messages and other texts from outside pass through here; plain format keeps Qt from
    // reading angle brackets in them as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QGroupBox* section(const char* title, const char* name, QWidget* parent, QLayout* into) {
    auto* box = new QGroupBox(QString::fromUtf8(title), parent);
    box->setObjectName(QString::fromLatin1(name));
    // A layout constructed with a widget installs itself there and is owned by it, so the pointer
    // can be dropped. Callers rely on box->layout() being set and being a QVBoxLayout.
    new QVBoxLayout(box);
    into->addWidget(box);
    return box;
}

// A place in a pane where a factory's view is made when it comes into view and
// deleted when it leaves; without a factory a plain placeholder stands in.
class ContentSlot {
public:
    // The container takes its place in the layout at once but stays hidden, so a slot that appears
    // later keeps its position among its neighbours. Qt's parent owns the container; the slot
    // merely points to it.
    ContentSlot(QWidget* parent, QLayout* into, const char* name, PaneContentFactory factory)
        : name_(name), factory_(std::move(factory)), container_(new QWidget(parent)) {
        container_->setObjectName(QString::fromLatin1(name));
        auto* layout = new QVBoxLayout(container_);
        layout->setContentsMargins(0, 0, 0, 0);
        into->addWidget(container_);
        container_->hide();
    }

    // Safe to repeat with the same value: an existing view is kept, so a refresh does not throw
    // away what the user has entered in it. A view deleted by someone else clears view_, and the
    // next call with true makes a new one.
    void setPresent(bool present) {
        if (present && !view_) {
            // A factory that returns null is treated like a missing one, so the slot does not stay
            // blank.
            QWidget* made = factory_ ? factory_(container_) : nullptr;
            if (!made) {
                // The slot "ssh", for example, gets a label named "ssh.placeholder". The temporary
                // string lives until the call ends, and plainLabel copies it.
                auto* placeholder = plainLabel(QStringLiteral("Not available in this version of Velthor."),
                                               (name_ + ".placeholder").c_str(), container_);
                makeSecondary(placeholder, true);
                made = placeholder;
            }
            view_ = made;
            container_->layout()->addWidget(made);
        } else if (!present && view_) {
            // Later: the view may be running the click that led here.
            view_->hide();
            // Deletion waits for the event loop, while view_ is cleared right away. If the slot is
            // shown again before then, it builds a fresh view beside the hidden old one.
            view_->deleteLater();
            view_ = nullptr;
        }
        container_->setVisible(present);
    }

    QWidget* view() const { return view_.data(); }

private:
    std::string name_;
    PaneContentFactory factory_;
    QWidget* container_;
    QPointer<QWidget> view_;
};

// The preferences window as the handle sees it: visible, minimised, became
// key (activated) and will close (a close event).
class QtWindowRef final : public QObject, public PreferencesWindowRef {
public:
    // Needs a QObject base for the event filter. The window is held by a QPointer, so the queries
    // below answer false once it has been destroyed.
    explicit QtWindowRef(QWidget* window) : window_(window) { window->installEventFilter(this); }
    ~QtWindowRef() override {
        if (window_) window_->removeEventFilter(this);
    }
    // Qt still calls a minimised window visible, so that case is taken out here and left to
    // isMinimized(); the two answers are not true together.
    bool isVisible() const override { return window_ && window_->isVisible() && !window_->isMinimized(); }
    bool isMinimized() const override { return window_ && window_->isMinimized(); }
    Token onBecameKey(std::function<void()> callback) override { return becameKey_.subscribe(std::move(callback)); }
    Token onWillClose(std::function<void()> callback) override { return willClose_.subscribe(std::move(callback)); }
    QWidget* window() const { return window_.data(); }

protected:
    // Runs before the window handles the event itself, so subscribers to willClose are told while
    // the window is still up.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_) {
            if (event->type() == QEvent::WindowActivate) becameKey_.notify();
            if (event->type() == QEvent::Close) willClose_.notify();
        }
        // False passes the event on; true would swallow the activation or the close.
        return false;
    }

private:
    QPointer<QWidget> window_;
    updates::ChangeSignal becameKey_;
    updates::ChangeSignal willClose_;
};

// The token sheet follows the presented flag alone: Escape and the window's
// close button ask for it to be dismissed (the owner decides, e.g. not while a
// save runs) instead of closing it.
class TokenSheet final : public QDialog {
public:
    TokenSheet(std::function<void()> askDismiss, QWidget* parent)
        : QDialog(parent), askDismiss_(std::move(askDismiss)) {}

    // The base version is not called, since it would hide the dialog. The sheet stays up until
    // refresh() finds the presented flag cleared.
    void reject() override { askDismiss_(); }

protected:
    void closeEvent(QCloseEvent* event) override {
        // An accepted close would hide the sheet while the flag still says it is presented. The
        // hide() call in refresh() does not pass through here, so the sheet can still be taken
        // down.
        event->ignore();
        askDismiss_();
    }

private:
    std::function<void()> askDismiss_;
};

}  // namespace

// Sits behind the content, without anything to show: when the content comes
// into a window it attaches the handle to that window.
class MacPreferencesView::WindowBridge final : public QWidget {
public:
    WindowBridge(std::shared_ptr<MacPreferencesWindowHandle> handle, QWidget* parent)
        : QWidget(parent), handle_(std::move(handle)) {
        setObjectName(QStringLiteral("preferences.windowBridge"));
        setFixedSize(0, 0);
    }
    ~WindowBridge() override { handle_->attach(nullptr); }

    // Brings the handle in line with the present window. While the bridge is hidden it counts as
    // having no window, so the handle gets null. For an unchanged window the same ref is passed
    // again, since a new one would look like another window and cause new subscriptions.
    void attachToWindow() {
        QWidget* current = isVisible() ? window() : nullptr;
        if (ref_ && ref_->window() == current) {
            handle_->attach(ref_);
            return;
        }
        ref_ = current ? std::make_shared<QtWindowRef>(current) : nullptr;
        handle_->attach(ref_);
    }

protected:
    bool event(QEvent* event) override {
        // The base class goes first so that the widget has finished its own handling of the event
        // before the window is looked up.
        const bool result = QWidget::event(event);
        if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) attachToWindow();
        return result;
    }

private:
    // Shared, because the view's own members are destroyed before Qt deletes its child widgets.
    // This reference keeps the handle alive for the final attach(nullptr) in the destructor.
    std::shared_ptr<MacPreferencesWindowHandle> handle_;
    std::shared_ptr<QtWindowRef> ref_;
};

// Pointers into the widget tree that refresh() updates. Qt parents own the widgets, and destroying
// a slot does not delete its view. This struct goes before the widgets do, so nothing in it may be
// needed during their destruction.
struct MacPreferencesView::Panes {
    // General
    std::unique_ptr<ContentSlot> loginItems;
    std::unique_ptr<ContentSlot> notifications;
    QLabel* finishSetup = nullptr;
    // 1Password
    QLabel* tokenValue = nullptr;
    QPushButton* tokenButton = nullptr;
    std::unique_ptr<ContentSlot> vaultSync;
    std::unique_ptr<ContentSlot> setupRequestControls;
    std::unique_ptr<ContentSlot> deviceSetup;
    QPointer<QDialog> sheet;
    std::unique_ptr<ContentSlot> tokenEditor;
    // SSH
    std::unique_ptr<ContentSlot> ssh;
    // Advanced
    QLabel* connectionError = nullptr;
    QPushButton* deleteToken = nullptr;
    QLabel* vaultError = nullptr;
    // Null while no alert is up; the click handler uses that to tell whether it may open one.
    QPointer<QMessageBox> deleteAlert;
};

namespace {

// The scroll area takes ownership of the page, and addTab() then takes the area, so neither needs
// a parent here. Being resizable, the page fills the area, which lets the stretch at its end push
// the sections to the top.
QWidget* scrolled(QWidget* page, const char* name) {
    auto* area = new QScrollArea;
    area->setObjectName(QString::fromLatin1(name));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(page);
    return area;
}

}  // namespace

// Order matters: the handle exists before the bridge that shares it, the tabs before the saved
// pane is selected, and all widgets before the closing refresh(). That refresh calls
// binding_.read, so the binding must already work during construction.
MacPreferencesView::MacPreferencesView(PreferencesBinding binding, PreferencesContent content,
                                       updates::MacUpdater& updater, std::shared_ptr<platform::UserDefaults> defaults,
                                       std::function<void(bool)> onVisibilityChanged, QWidget* parent)
    : QWidget(parent),
      binding_(std::move(binding)),
      content_(std::move(content)),
      defaults_(std::move(defaults)),
      handle_(MacPreferencesWindowHandle::make(std::move(onVisibilityChanged))),
      panes_(std::make_unique<Panes>()) {
    setObjectName(QStringLiteral("preferences"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kScenePadding, kScenePadding, kScenePadding, kScenePadding);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("preferences.tabs"));
    tabs_->setFixedSize(kContentWidth, kContentHeight);
    outer->addWidget(tabs_, 0, Qt::AlignCenter);
    // Has no size of its own, but sits in the layout as a child, so it receives the show events of
    // the view.
    bridge_ = new WindowBridge(handle_, this);
    outer->addWidget(bridge_);

    auto& p = *panes_;
    {  // General
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        auto* startup = section("Startup", "general.startup", page, layout);
        p.loginItems = std::make_unique<ContentSlot>(startup, startup->layout(), "general.loginItems", content_.loginItems);
        // Slots shown in all states are filled once here; refresh() does not touch them.
        p.loginItems->setPresent(true);
        auto* updates = section("Updates", "general.updates", page, layout);
        auto* toggle = new MacAutomaticUpdateChecksToggle(updater, updates);
        toggle->setObjectName(QStringLiteral("mac.automatic-update-checks"));
        toggle->setAccessibleName(toggle->text());
        updates->layout()->addWidget(toggle);
        auto* check = new MacCheckForUpdatesButton(updater, updates);
        check->setObjectName(QStringLiteral("mac.check-for-updates"));
        check->setAccessibleName(check->text());
        updates->layout()->addWidget(check);
        auto* notifications = section("Notifications", "general.notifications", page, layout);
        p.notifications = std::make_unique<ContentSlot>(notifications, notifications->layout(),
                                                        "general.notificationSettings", content_.notifications);
        // Stands in for the notification settings until they can be shown; refresh() keeps exactly
        // one of the two present.
        p.finishSetup = plainLabel(qtText(kFinishSetupForNotifications), "general.notifications.finishSetup", notifications);
        makeSecondary(p.finishSetup, true);
        notifications->layout()->addWidget(p.finishSetup);
        layout->addStretch(1);
        tabs_->addTab(scrolled(page, "preferences.general"), desktop::symbolIcon(paneSymbol(PreferencesPane::general)),
                      qtText(paneLabel(PreferencesPane::general)));
    }
    {  // 1Password
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        auto* service = section("Service Account", "account.serviceAccount", page, layout);
        auto* form = new QFormLayout;
        p.tokenValue = plainLabel(QString(), "account.tokenValue", service);
        form->addRow(QStringLiteral("Service account token"), p.tokenValue);
        // QLayout has no addLayout(); the cast holds because section() installs a QVBoxLayout.
        static_cast<QVBoxLayout*>(service->layout())->addLayout(form);
        p.tokenButton = new QPushButton(service);
        p.tokenButton->setObjectName(QStringLiteral("account.tokenButton"));
        service->layout()->addWidget(p.tokenButton);
        // Sends the request and no more. The sheet opens when a later refresh() reads
        // tokenEditorPresented as true.
        connect(p.tokenButton, &QPushButton::clicked, this,
                [this] { binding_.send(PreferencesIntent::presentTokenEditor); });
        p.vaultSync = std::make_unique<ContentSlot>(page, layout, "account.vaultSync", content_.vaultSync);
        auto* realm = section("Realm", "account.realm", page, layout);
        p.setupRequestControls = std::make_unique<ContentSlot>(realm, realm->layout(), "account.setupRequestControls",
                                                               content_.setupRequestControls);
        p.setupRequestControls->setPresent(true);
        p.deviceSetup = std::make_unique<ContentSlot>(page, layout, "account.deviceSetup", content_.deviceSetup);
        layout->addStretch(1);
        tabs_->addTab(scrolled(page, "preferences.account"), desktop::symbolIcon(paneSymbol(PreferencesPane::account)),
                      qtText(paneLabel(PreferencesPane::account)));

        p.sheet = new TokenSheet([this] {
            // Reads the flag afresh, so a second Escape after the owner has cleared it sends
            // nothing.
            if (binding_.read().tokenEditorPresented) binding_.send(PreferencesIntent::dismissTokenEditor);
        }, this);
        p.sheet->setObjectName(QStringLiteral("account.tokenEditor"));
        p.sheet->setWindowModality(Qt::WindowModal);
        auto* sheetLayout = new QVBoxLayout(p.sheet);
        p.tokenEditor =
            std::make_unique<ContentSlot>(p.sheet, sheetLayout, "account.tokenEditor.content", content_.tokenEditor);
    }
    {  // SSH
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        p.ssh = std::make_unique<ContentSlot>(page, layout, "ssh", content_.ssh);
        p.ssh->setPresent(true);
        layout->addStretch(1);
        tabs_->addTab(scrolled(page, "preferences.ssh"), desktop::symbolIcon(paneSymbol(PreferencesPane::ssh)),
                      qtText(paneLabel(PreferencesPane::ssh)));
    }
    {  // Advanced
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        auto* connection = section("Connection", "advanced.connection", page, layout);
        auto* retry = new QPushButton(QStringLiteral("Retry Connection"), connection);
        retry->setObjectName(QStringLiteral("advanced.retryConnection"));
        connection->layout()->addWidget(retry);
        connect(retry, &QPushButton::clicked, this, [this] { binding_.send(PreferencesIntent::retryConnection); });
        p.connectionError = plainLabel(QString(), "advanced.connectionError", connection);
        makeSecondary(p.connectionError, false);
        connection->layout()->addWidget(p.connectionError);
        auto* service = section("Service Account", "advanced.serviceAccount", page, layout);
        p.deleteToken = new QPushButton(QStringLiteral("Delete Token\u2026"), service);
        p.deleteToken->setObjectName(QStringLiteral("advanced.deleteToken"));
        {
            QPalette palette = p.deleteToken->palette();
            palette.setColor(QPalette::ButtonText, QColor(0xd7, 0x26, 0x1e));  // destructive
            p.deleteToken->setPalette(palette);
        }
        service->layout()->addWidget(p.deleteToken);
        connect(p.deleteToken, &QPushButton::clicked, this, [this] {
            auto& panes = *panes_;
            // One alert at a time: a further click while it exists is dropped.
            if (panes.deleteAlert) return;
            auto* alert = new QMessageBox(this);
            alert->setObjectName(QStringLiteral("advanced.deleteAlert"));
            alert->setIcon(QMessageBox::Warning);
            alert->setText(QStringLiteral("Delete the token from this computer?"));
            auto* remove = alert->addButton(QStringLiteral("Delete Token"), QMessageBox::DestructiveRole);
            remove->setObjectName(QStringLiteral("advanced.deleteAlert.delete"));
            auto* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
            cancel->setObjectName(QStringLiteral("advanced.deleteAlert.cancel"));
            // Cancel answers both Return and Escape, so deleting takes a deliberate choice of the
            // other button.
            alert->setDefaultButton(cancel);
            alert->setEscapeButton(cancel);
            // Closing deletes the alert, which clears the QPointer in Panes and lets the next
            // click open a new one.
            alert->setAttribute(Qt::WA_DeleteOnClose);
            // The answer comes through this signal because open() returns at once. Cancel needs no
            // branch: any button other than remove sends nothing.
            connect(alert, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* clicked) {
                if (clicked == remove) binding_.send(PreferencesIntent::deleteToken);
            });
            panes.deleteAlert = alert;
            alert->open();
        });
        p.vaultError = plainLabel(QString(), "advanced.vaultError", service);
        makeSecondary(p.vaultError, false);
        service->layout()->addWidget(p.vaultError);
        layout->addStretch(1);
        tabs_->addTab(scrolled(page, "preferences.advanced"),
                      desktop::symbolIcon(paneSymbol(PreferencesPane::advanced)),
                      qtText(paneLabel(PreferencesPane::advanced)));
    }

    // Without defaults the view starts on general and later choices are not stored. An unknown
    // stored value also gives general.
    const PreferencesPane initial = defaults_ ? savedPane(*defaults_) : PreferencesPane::general;
    // The enum value serves as the tab index, so the tabs above must be added in the order of
    // PreferencesPane and kPreferencesPanes.
    tabs_->setCurrentIndex(static_cast<int>(initial));
    setWindowTitle(qtText(paneLabel(initial)));
    // Connected after the tabs are filled and the saved pane is chosen. Adding the first tab emits
    // currentChanged(0), which would otherwise store general over the saved choice.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        // Qt reports -1 when no tab is current, and the array must not be indexed with that.
        if (index < 0 || index >= static_cast<int>(kPreferencesPanes.size())) return;
        const auto pane = kPreferencesPanes[static_cast<std::size_t>(index)];
        if (defaults_) savePane(*defaults_, pane);
        setWindowTitle(qtText(paneLabel(pane)));
        // The vault sync section depends on the selected tab, so a switch has to make or remove
        // it.
        refresh();
    });
    // The width comes to 560 + 20 + 20 = 600, and the height to 480 + 40 = 520 plus any spacing
    // the layout puts before the bridge.
    setFixedSize(sizeHint());
    refresh();
}

// The bridge, a child, reports the closed window as the children go.
MacPreferencesView::~MacPreferencesView() = default;

PreferencesPane MacPreferencesView::selectedPane() const {
    const int index = tabs_->currentIndex();
    if (index < 0 || index >= static_cast<int>(kPreferencesPanes.size())) return PreferencesPane::general;
    return kPreferencesPanes[static_cast<std::size_t>(index)];
}

// Goes through currentChanged, so storing, the title and the refresh follow as for a click.
// Selecting the current pane emits nothing and does none of that.
void MacPreferencesView::selectPane(PreferencesPane pane) { tabs_->setCurrentIndex(static_cast<int>(pane)); }

QMessageBox* MacPreferencesView::deleteAlert() const { return panes_->deleteAlert.data(); }

QDialog* MacPreferencesView::tokenEditorSheet() const { return panes_->sheet.data(); }

// Works from a single snapshot, so all panes agree with each other. Slots and the sheet act on a
// change alone, which makes repeated calls harmless to open views.
void MacPreferencesView::refresh() {
    const PreferencesInputs inputs = binding_.read();
    auto& p = *panes_;

    const auto general = generalPane(inputs);
    p.notifications->setPresent(general.showsNotificationSettings);
    p.finishSetup->setVisible(!general.showsNotificationSettings);

    const auto account = accountPane(inputs, selectedPane() == PreferencesPane::account);
    p.tokenValue->setText(qtText(account.tokenValue));
    p.tokenButton->setText(qtText(account.tokenButtonTitle));
    p.tokenButton->setEnabled(account.tokenButtonEnabled);
    p.vaultSync->setPresent(account.showsVaultSync);
    p.deviceSetup->setPresent(account.showsDeviceSetup);
    if (p.sheet) {
        // Compares the flag with what is on screen, so an open sheet is not opened again by each
        // refresh.
        if (inputs.tokenEditorPresented && !p.sheet->isVisible()) {
            // Filled before opening, so the sheet appears with its content in place.
            p.tokenEditor->setPresent(true);
            p.sheet->open();
        } else if (!inputs.tokenEditorPresented && p.sheet->isVisible()) {
            // Hidden first, so the user does not see the sheet empty out. Its content is then
            // deleted, and the next opening starts with a new editor.
            p.sheet->hide();
            p.tokenEditor->setPresent(false);
        }
    }

    const auto advanced = advancedPane(inputs);
    p.connectionError->setVisible(advanced.connectionError.has_value());
    // Clearing the text along with hiding the label keeps an old message from lingering once the
    // error is gone.
    p.connectionError->setText(advanced.connectionError ? QString::fromStdString(*advanced.connectionError) : QString());
    p.deleteToken->setEnabled(advanced.deleteTokenEnabled);
    p.vaultError->setVisible(advanced.vaultSettingsError.has_value());
    p.vaultError->setText(advanced.vaultSettingsError ? QString::fromStdString(*advanced.vaultSettingsError)
                                                      : QString());
}

}  // namespace velthor::app::preferences
