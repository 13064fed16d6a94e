/*
 * Builds three settings widgets and redraws them from view models derived from feature state.
 * Clicks travel the other way, as actions to a store or intents to the approver, and the check
 * boxes are then redrawn from the state, because Qt has already flipped the box even if the
 * feature ignores the click. The login item and SSH agent views draw once, then subscribe to their
 * store; the approval reuse controls have no subscription and read the state through a callback.
 * Unmasking the agent's unit runs as a child process, and only its success leads to an action.
 */
#include "app/settings/qt/settings_views.hpp"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <memory>
#include <utility>

#include "app/settings/ssh_reuse_controls.hpp"
#include "platform/service_manager/service_manager.hpp"

namespace velthor::app::settings::qt {

namespace {

// Passes the length along, so the view need not end in a null character.
QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Makes a wrapped caption in the palette's placeholder colour. Taking the colour by role rather
// than by value lets it follow a palette change.
QLabel* secondaryLabel(const QString& text, const char* name, QWidget* parent, bool small = false) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    if (small) {
        QFont font = label->font();
        // Qt reports -1 for a font sized in pixels. Such a font keeps its size, since scaling the
        // -1 would give a meaningless one. A 10 point font becomes 8.5.
        if (font.pointSizeF() > 0) {
            font.setPointSizeF(font.pointSizeF() * 0.85);
            label->setFont(font);
        }
    }
    return label;
}

QProgressBar* busyIndicator(const char* name, const QString& accessibleName, QWidget* parent) {
    auto* indicator = new QProgressBar(parent);
    indicator->setObjectName(QString::fromLatin1(name));
    // An empty range makes Qt show a moving bar without a percentage, as the length of the work is
    // not known.
    indicator->setRange(0, 0);
    indicator->setMaximumWidth(80);
    indicator->setTextVisible(false);
    indicator->setAccessibleName(accessibleName);
    return indicator;
}

}  // namespace

// ---- launch at login ----

LoginItemSettingsView::LoginItemSettingsView(Store store, QWidget* parent) : QWidget(parent), store_(std::move(store)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    toggle_ = new QCheckBox(tr("Launch at login"), this);
    toggle_->setObjectName(QStringLiteral("mac.launch-at-login"));
    checking_ = busyIndicator("login-item.checking", QStringLiteral("Checking launch at login"), this);
    status_ = secondaryLabel(QString(), "login-item.status", this);
    openSettings_ = new QPushButton(tr("Open Startup Applications"), this);
    openSettings_->setObjectName(QStringLiteral("login-item.open-settings"));
    failure_ = new QLabel(this);
    failure_->setObjectName(QStringLiteral("login-item.failure"));
    failure_->setWordWrap(true);
    // The order of this list is the order on screen. The casts give its elements one common type,
    // which the braces need because the pointers differ.
    for (QWidget* widget : {static_cast<QWidget*>(toggle_), static_cast<QWidget*>(checking_),
                            static_cast<QWidget*>(status_), static_cast<QWidget*>(openSettings_),
                            static_cast<QWidget*>(failure_)}) {
        layout->addWidget(widget);
    }
    // clicked comes from the user, not from setChecked, so a redraw cannot send an action back to
    // the store.
    QObject::connect(toggle_, &QCheckBox::clicked, this,
                     [this](bool checked) {
                         store_.send(settings::login_items::SetEnabled{checked});
                         // The toggle shows the state, which may not have changed.
                         render(settings::macLoginItemSettings(store_.state()));
                     });
    QObject::connect(openSettings_, &QPushButton::clicked, this,
                     [this] { store_.send(settings::login_items::OpenSystemSettings{}); });
    // Draws the current state at once, so the view is right before the first change is observed.
    render(settings::macLoginItemSettings(store_.state()));
    // The first function reduces the state to what is shown, the second draws it. Both this
    // callback and the click handlers end in render, so widget state is set in one place.
    watch_ = store_.observe(
        [](const settings::MacLoginItemFeature::State& state) { return settings::macLoginItemSettings(state); },
        [this](const settings::MacLoginItemSettingsModel& model) { render(model); });
}

// watch_ is the last member declared, so it is destroyed first, while store_ still exists. The
// child widgets go later, with the QWidget base.
LoginItemSettingsView::~LoginItemSettingsView() = default;

void LoginItemSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The refresh's effect delivers its answer even when the view goes away.
    store_.send(settings::login_items::Refresh{});
}

// Applies the whole model each time, so it does not depend on what was drawn before.
void LoginItemSettingsView::render(const settings::MacLoginItemSettingsModel& model) {
    // setChecked would emit toggled. The blocker silences the check box until this method returns.
    const QSignalBlocker blocker(toggle_);
    toggle_->setChecked(model.toggleOn);
    toggle_->setEnabled(model.toggleEnabled);
    checking_->setVisible(model.checking);
    // The progress bar and the status line take turns. While checking, the button and the failure
    // line are hidden too, whatever the model says about them.
    status_->setVisible(!model.checking);
    status_->setText(qText(model.statusLine));
    openSettings_->setVisible(!model.checking && model.openSettingsButton);
    failure_->setVisible(!model.checking && model.failureLine.has_value());
    // The failure text itself serves as the translation key, looked up at run time. Without a
    // failure the label is emptied as well as hidden.
    failure_->setText(model.failureLine ? tr(model.failureLine->c_str()) : QString());
}

// ---- SSH agent ----

SSHSettingsView::SSHSettingsView(Store store, QWidget* parent, UnmaskSSHAgent unmask)
    : QWidget(parent),
      store_(std::move(store)),
      unmask_(unmask ? std::move(unmask) : UnmaskSSHAgent([this](std::function<void(bool)> done) {
          // The default runs the command as a child of this view, so the process object does not
          // outlive it. The stored closure captures this and is called only from allowAgent.
          unmaskSSHAgentUnit(this, std::move(done));
      })) {
    auto* outer = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("SSH Agent"), this);
    outer->addWidget(group);
    outer->addStretch();
    auto* layout = new QVBoxLayout(group);

    // Everything about the agent itself sits in this one widget, so render can hide it in a single
    // step. The refresh row and the message are placed outside it and stay usable when the details
    // are hidden.
    details_ = new QWidget(group);
    auto* detailLayout = new QVBoxLayout(details_);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    toggle_ = new QCheckBox(QStringLiteral("Enable SSH Agent"), details_);
    toggle_->setObjectName(QStringLiteral("ssh.enabled"));
    detailLayout->addWidget(toggle_);
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(new QLabel(QStringLiteral("Status"), details_));
    status_ = new QLabel(details_);
    status_->setObjectName(QStringLiteral("ssh.status"));
    statusRow->addStretch();
    statusRow->addWidget(status_);
    detailLayout->addLayout(statusRow);
    allow_ = new QPushButton(QStringLiteral("Unmask and Start"), details_);
    allow_->setObjectName(QStringLiteral("ssh.allow"));
    detailLayout->addWidget(allow_);
    // Texts naming the unmask command, which the user can select and copy.
    const auto commandLabel = [this, detailLayout](const QString& text, const char* name) {
        // The text must contain %1, which is replaced by the command. Selecting by mouse lets the
        // user take it to a terminal.
        auto* label = secondaryLabel(text.arg(QString::fromLatin1(kSSHAgentUnmaskCommand)), name, details_, true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        detailLayout->addWidget(label);
        return label;
    };
    allowCaption_ = commandLabel(QStringLiteral("The SSH agent\u2019s systemd user unit is masked. Unmask and Start "
                                                "runs \u201C%1\u201D and turns the agent on."),
                                 "ssh.allow-caption");
    allowFailure_ = commandLabel(QStringLiteral("The unit could not be unmasked. Run \u201C%1\u201D in a terminal, "
                                                "then turn the agent on."),
                                 "ssh.allow-failure");
    // Shown only by allowAgent after a failed attempt. render can hide it but does not bring it
    // back.
    allowFailure_->setVisible(false);
    detailLayout->addWidget(secondaryLabel(
        QStringLiteral("SSH keys are found automatically across all vaults available to Velthor."),
        "ssh.keys-caption", details_, true));
    detailLayout->addWidget(secondaryLabel(QStringLiteral("Each signing request needs approval. You can choose to "
                                                          "reuse approval when approving a request on this "
                                                          "computer or "
                                                          "iPhone."),
                                           "ssh.approval-caption", details_, true));
    disclosure_ = new QToolButton(details_);
    disclosure_->setObjectName(QStringLiteral("ssh.configuration"));
    disclosure_->setText(QStringLiteral("SSH Configuration"));
    // Checkable, so the button itself remembers whether the section is open. That is not part of
    // the feature state, and a redraw leaves it alone.
    disclosure_->setCheckable(true);
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setArrowType(Qt::RightArrow);
    detailLayout->addWidget(disclosure_);
    configuration_ = new QWidget(details_);
    auto* configurationLayout = new QVBoxLayout(configuration_);
    socketPath_ = new QLabel(configuration_);
    socketPath_->setObjectName(QStringLiteral("ssh.socket-path"));
    // Plain text keeps Qt from reading characters in a path as markup.
    socketPath_->setTextFormat(Qt::PlainText);
    socketPath_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = socketPath_->font();
    mono.setFamily(QStringLiteral("monospace"));
    // If no family is called "monospace", the hint still steers Qt to a fixed-width font.
    mono.setStyleHint(QFont::Monospace);
    socketPath_->setFont(mono);
    configurationLayout->addWidget(socketPath_);
    auto* copy = new QPushButton(QStringLiteral("Copy SSH Configuration"), configuration_);
    copy->setObjectName(QStringLiteral("ssh.copy-configuration"));
    configurationLayout->addWidget(copy);
    configurationLayout->addWidget(secondaryLabel(QStringLiteral("Runs while Velthor is closed. Paste the snippet "
                                                                 "into your SSH config and replace the example host. "
                                                                 "Forwarding is unsupported."),
                                                  "ssh.configuration-caption", configuration_, true));
    // Matches the unchecked disclosure button and its right arrow. toggled fires only on a change,
    // so nothing else would set this starting state.
    configuration_->setVisible(false);
    detailLayout->addWidget(configuration_);
    layout->addWidget(details_);

    auto* row = new QHBoxLayout;
    refresh_ = new QPushButton(QStringLiteral("Refresh Status"), group);
    refresh_->setObjectName(QStringLiteral("ssh.refresh"));
    progress_ = busyIndicator("ssh.progress", QStringLiteral("SSH operation in progress"), group);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), group);
    cancel_->setObjectName(QStringLiteral("ssh.cancel"));
    row->addWidget(refresh_);
    row->addWidget(progress_);
    row->addWidget(cancel_);
    row->addStretch();
    layout->addLayout(row);
    message_ = secondaryLabel(QString(), "ssh.message", group);
    // The message comes from the model, so it is shown literally rather than checked for markup.
    message_->setTextFormat(Qt::PlainText);
    layout->addWidget(message_);

    // Redraws after sending because the observer may have no change to report when the feature
    // ignores the click, and the box would then keep the user's mark.
    QObject::connect(toggle_, &QCheckBox::clicked, this,
                     [this](bool checked) {
                         store_.send(settings::ssh_settings::SetEnabled{checked});
                         render(settings::macSSHSettings(store_.state()));
                     });
    QObject::connect(allow_, &QPushButton::clicked, this, [this] { allowAgent(); });
    // Arrow and section change together in one handler, so they cannot disagree.
    QObject::connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
        disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        configuration_->setVisible(open);
    });
    QObject::connect(copy, &QPushButton::clicked, this, [this] {
        // Derives the path from the state at the moment of the click instead of reading it back
        // from the label.
        const auto model = settings::macSSHSettings(store_.state());
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(qText(settings::sshConfigurationSnippet(model.socketPath)));
    });
    QObject::connect(refresh_, &QPushButton::clicked, this, [this] { store_.send(settings::ssh_settings::Refresh{}); });
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { store_.send(settings::ssh_settings::Cancel{}); });
    render(settings::macSSHSettings(store_.state()));
    watch_ = store_.observe(
        [](const settings::MacSSHSettingsFeature::State& state) { return settings::macSSHSettings(state); },
        [this](const settings::MacSSHSettingsModel& model) { render(model); });
}

SSHSettingsView::~SSHSettingsView() = default;

// Starts one unmask attempt. The button stays disabled until the callback runs, which prevents a
// second attempt alongside it, so a custom unmask_ must call back on failure as well as on
// success. An earlier failure text is cleared first.
void SSHSettingsView::allowAgent() {
    allow_->setEnabled(false);
    allowFailure_->setVisible(false);
    // The answer can come after the view is gone, for instance from an unmask_ that is not tied to
    // it. The QPointer is null by then, and the callback does nothing.
    unmask_([self = QPointer<SSHSettingsView>(this)](bool succeeded) {
        if (!self) {
            return;
        }
        self->allow_->setEnabled(true);
        self->allowFailure_->setVisible(!succeeded);
        if (succeeded) {
            // Unmasking alone does not turn the agent on, so the same action as ticking the box
            // follows. After a failure nothing is sent, and the button is ready for another try.
            self->store_.send(settings::ssh_settings::SetEnabled{true});
        }
    });
}

void unmaskSSHAgentUnit(QObject* owner, std::function<void(bool succeeded)> done) {
    auto* process = new QProcess(owner);
    // Both handlers below need the callback, so they share one copy of it.
    auto finish = std::make_shared<std::function<void(bool)>>(std::move(done));
    // Reports every run that got started. Exit code 0 counts only with a normal exit; a code of 1
    // or a crash gives false.
    QObject::connect(process, &QProcess::finished, owner, [process, finish](int code, QProcess::ExitStatus status) {
        // The process is emitting this signal, so it must not be deleted on the spot. deleteLater
        // waits for the event loop.
        process->deleteLater();
        (*finish)(status == QProcess::NormalExit && code == 0);
    });
    QObject::connect(process, &QProcess::errorOccurred, owner, [process, finish](QProcess::ProcessError error) {
        // A program that cannot be started, such as one that is not installed, emits no finished,
        // so it is reported here. A crash raises an error and then finished as well; handling it
        // here too would call the callback twice.
        if (error == QProcess::FailedToStart) {
            process->deleteLater();
            (*finish)(false);
        }
    });
    // With no input to wait for and no output to collect, the command cannot stall on a prompt and
    // its output does not pile up unread. The redirections take effect only if set before start.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    const auto command = platform::unmaskUserUnitCommand(kSSHAgentUnit);
    QStringList arguments;
    // The first element is the program and the rest are its arguments, so the command must not be
    // empty. Split into words, "systemctl --user unmask velthor-keyporter.service" would give the
    // program systemctl and three arguments.
    for (auto argument = command.begin() + 1; argument != command.end(); ++argument) {
        arguments.push_back(QString::fromStdString(*argument));
    }
    // Comes after both connections, so a failure to start finds its handler in place.
    process->start(QString::fromStdString(command.front()), arguments);
}

void SSHSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    store_.send(settings::ssh_settings::Refresh{});
}

// Sets each widget from the model. The enabled state of the allow button is left out, as it
// belongs to a running unmask attempt.
void SSHSettingsView::render(const settings::MacSSHSettingsModel& model) {
    details_->setVisible(model.details);
    const QSignalBlocker blocker(toggle_);
    toggle_->setChecked(model.toggleOn);
    toggle_->setEnabled(model.toggleEnabled);
    status_->setText(qText(model.statusText));
    allow_->setVisible(model.allowButton);
    allowCaption_->setVisible(model.allowButton);
    // Once the unit no longer needs unmasking, an old failure text would be misleading. While the
    // button is shown the text is left as it is, so a redraw does not wipe out a fresh failure.
    if (!model.allowButton) {
        allowFailure_->setVisible(false);
    }
    socketPath_->setText(qText(model.socketPath));
    refresh_->setEnabled(model.refreshEnabled);
    progress_->setVisible(model.busyRow);
    cancel_->setVisible(model.busyRow);
    message_->setVisible(model.message.has_value());
    message_->setText(model.message ? qText(*model.message) : QString());
}

// ---- SSH approval reuse ----

SSHApprovalReuseControlsView::SSHApprovalReuseControlsView(approver::ApproverGrantDetail grant, Read read,
                                                           surfaces::ApproverIntents& intents, bool allowsDecisions,
                                                           bool showsShiftHint, QWidget* parent,
                                                           std::function<std::int64_t()> nowSeconds)
    : QWidget(parent),
      grant_(std::move(grant)),
      read_(std::move(read)),
      intents_(intents),
      allowsDecisions_(allowsDecisions),
      showsShiftHint_(showsShiftHint),
      nowSeconds_(nowSeconds ? std::move(nowSeconds) : std::function<std::int64_t()>([] {
          // The cast drops the fraction: 12.9 seconds becomes 12.
          return static_cast<std::int64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count());
      })) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    toggle_ = new QCheckBox(QStringLiteral("Reuse approval"), this);
    toggle_->setObjectName(QStringLiteral("ssh.reuse"));
    layout->addWidget(toggle_);
    duration_ = new QComboBox(this);
    duration_->setObjectName(QStringLiteral("ssh.reuse.duration"));
    duration_->setAccessibleName(QStringLiteral("Duration"));
    // Each entry carries its enum value as an integer. The selection handler and render both go by
    // that value, so the table may be reordered without touching them.
    for (const auto& [value, label] : settings::kSSHApprovalReuseDurations) {
        duration_->addItem(qText(label), static_cast<int>(value));
    }
    layout->addWidget(duration_, 0, Qt::AlignLeft);
    layout->addWidget(secondaryLabel(qText(settings::kSSHReuseCaption), "ssh.reuse.caption", this, true));
    shiftHint_ = secondaryLabel(qText(settings::kSSHReuseShiftHint), "ssh.reuse.shift-hint", this, true);
    // Starts from the already reduced caption font, so the two factors multiply: 10 points become
    // 8.5, then 7.65.
    QFont smaller = shiftHint_->font();
    if (smaller.pointSizeF() > 0) {
        smaller.setPointSizeF(smaller.pointSizeF() * 0.9);
        shiftHint_->setFont(smaller);
    }
    layout->addWidget(shiftHint_);

    QObject::connect(toggle_, &QCheckBox::clicked, this, [this](bool checked) {
        // Taken before the intent is sent, because sending it may destroy this view. Until the
        // pointer has been checked, no member may be touched afterwards.
        const QPointer<SSHApprovalReuseControlsView> alive(this);
        if (settings::sshApprovalReuseToggleSends(read_(), checked)) {
            intents_.sshReuseToggled(grant_);
        }
        // The check box shows the state, not the click: one the feature
        // ignored reads as before. (The host may have redrawn the card.)
        if (alive) {
            render(read_());
        }
    });
    // activated reports the user's choice and not setCurrentIndex, so render does not send an
    // intent by itself.
    QObject::connect(duration_, &QComboBox::activated, this, [this](int index) {
        const QPointer<SSHApprovalReuseControlsView> alive(this);
        const auto value = static_cast<approver::SSHApprovalReuseDuration>(duration_->itemData(index).toInt());
        intents_.sshReuseDurationSelected(value, grant_);
        // The same guard as for the check box. The redraw puts the menu back to the state's
        // duration if the choice was not taken up.
        if (alive) {
            render(read_());
        }
    });
    // read_ is called already during construction, so it has to be usable by then. Later changes
    // reach the view only through render, called by its owner or by the two handlers above.
    render(read_());
}

SSHApprovalReuseControlsView::~SSHApprovalReuseControlsView() = default;

// Combines the given state with the card's grant, the decision and hint flags and the current
// time. There is no timer here, so a change that depends only on time, or on setAllowsDecisions,
// appears at the next call.
void SSHApprovalReuseControlsView::render(const approver::ApproverState& state) {
    const auto model =
        settings::sshApprovalReuseControls(grant_, state, allowsDecisions_, showsShiftHint_, nowSeconds_());
    const QSignalBlocker blockToggle(toggle_);
    const QSignalBlocker blockDuration(duration_);
    toggle_->setChecked(model.toggleOn);
    duration_->setVisible(model.durationMenu);
    // findData answers -1 for a duration that is not in the menu, and the box then shows no
    // selection.
    duration_->setCurrentIndex(duration_->findData(static_cast<int>(model.duration)));
    shiftHint_->setVisible(model.shiftHint);
    // Acts on the whole widget, so the check box, the menu and the captions are enabled or
    // disabled together.
    setEnabled(model.enabled);
}

}  // namespace velthor::app::settings::qt
