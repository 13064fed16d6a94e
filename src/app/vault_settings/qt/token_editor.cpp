#include "app/vault_settings/qt/token_editor.hpp"

#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/vault_settings/vault_settings_views.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::app::vault_settings::qt {

namespace {

QString editorText(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

}  // namespace

RealmTokenEditor::RealmTokenEditor(VaultSettingsStore store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)) {
    setObjectName(QStringLiteral("tokenEditor"));
    auto* layout = new QVBoxLayout(this);

    auto* title = new QLabel(editorText(vault_settings::TokenEditorModel::title), this);
    title->setObjectName(QStringLiteral("tokenEditor.title"));
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);

    auto* form = new QFormLayout();
    token_ = new QLineEdit(this);
    token_->setObjectName(QStringLiteral("tokenEditor.token"));
    token_->setEchoMode(QLineEdit::Password);
    token_->setPlaceholderText(editorText(vault_settings::TokenEditorModel::fieldTitle));
    token_->setAccessibleName(editorText(vault_settings::TokenEditorModel::fieldTitle));
    // No prediction, no correction, nothing remembered by an input method.
    token_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                                Qt::ImhHiddenText);
    form->addRow(editorText(vault_settings::TokenEditorModel::fieldTitle), token_);
    layout->addLayout(form);

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("tokenEditor.error"));
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: orange;"));
    layout->addWidget(error_);

    auto* buttons = new QHBoxLayout();
    cancel_ = new QPushButton(editorText(vault_settings::TokenEditorModel::cancelTitle), this);
    cancel_->setObjectName(QStringLiteral("tokenEditor.cancel"));
    save_ = new QPushButton(editorText(vault_settings::TokenEditorModel::saveTitle), this);
    save_->setObjectName(QStringLiteral("tokenEditor.save"));
    // Return in the field does nothing: no button is a default button.
    for (QPushButton* button : {cancel_, save_}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    buttons->addWidget(cancel_);
    buttons->addStretch();
    buttons->addWidget(save_);
    layout->addLayout(buttons);
    layout->addStretch();

    QObject::connect(token_, &QLineEdit::textEdited, this, [this](const QString& edited) {
        QByteArray utf8 = edited.toUtf8();
        store_.send(
            vault_settings::bindToken(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
        base::secureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    });
    QObject::connect(save_, &QPushButton::clicked, this,
                     [this] { store_.send(vault_settings::VaultSettingsFeature::Actions::SaveTokenTapped{}); });
    QObject::connect(cancel_, &QPushButton::clicked, this,
                     [this] { store_.send(vault_settings::bindTokenEditorPresented(false)); });

    render(store_.state());
    watch_ = store_.observe([](const vault_settings::VaultSettingsFeature::State& state) { return state; },
                            [this](const vault_settings::VaultSettingsFeature::State& state) { render(state); });
}

void RealmTokenEditor::render(const vault_settings::VaultSettingsFeature::State& state) {
    const vault_settings::TokenEditorModel model = vault_settings::tokenEditorModel(state);
    const QString token = editorText(state.token.view());
    if (token_->text() != token) {
        token_->setText(token);
    }
    error_->setVisible(model.error.has_value());
    error_->setText(model.error ? editorText(*model.error) : QString());
    save_->setEnabled(model.saveEnabled);
    cancel_->setEnabled(model.cancelEnabled);
}

RealmTokenEditorSheet::RealmTokenEditorSheet(VaultSettingsStore store, QWidget* parent)
    : QDialog(parent), store_(std::move(store)) {
    setObjectName(QStringLiteral("tokenEditorSheet"));
    setWindowTitle(editorText(vault_settings::TokenEditorModel::title));
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    editor_ = new RealmTokenEditor(store_, this);
    layout->addWidget(editor_);
    follow(store_.state().tokenEditorPresented);
    watch_ = store_.observe(
        [](const vault_settings::VaultSettingsFeature::State& state) { return state.tokenEditorPresented; },
        [this](bool presented) { follow(presented); });
}

void RealmTokenEditorSheet::follow(bool presented) {
    if (presented && !isVisible()) {
        open();
    } else if (!presented && isVisible()) {
        QDialog::done(QDialog::Rejected);
    }
}

void RealmTokenEditorSheet::reject() {
    if (!vault_settings::tokenEditorModel(store_.state()).interactiveDismissAllowed) {
        return;
    }
    store_.send(vault_settings::bindTokenEditorPresented(false));
}

void RealmTokenEditorSheet::closeEvent(QCloseEvent* event) {
    if (store_.state().tokenEditorPresented) {
        // The feature decides: the sheet closes when the field goes false.
        event->ignore();
        reject();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace velthor::app::vault_settings::qt
