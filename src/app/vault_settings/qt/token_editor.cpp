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

namespace velthor::app {

namespace {

QString editorText(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

}  // namespace

RealmTokenEditor::RealmTokenEditor(VaultSettingsStore store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)) {
    setObjectName(QStringLiteral("tokenEditor"));
    auto* layout = new QVBoxLayout(this);

    auto* title = new QLabel(editorText(TokenEditorModel::title), this);
    title->setObjectName(QStringLiteral("tokenEditor.title"));
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);

    auto* form = new QFormLayout();
    token_ = new QLineEdit(this);
    token_->setObjectName(QStringLiteral("tokenEditor.token"));
    token_->setEchoMode(QLineEdit::Password);
    token_->setPlaceholderText(editorText(TokenEditorModel::fieldTitle));
    token_->setAccessibleName(editorText(TokenEditorModel::fieldTitle));
    // No prediction, no correction, nothing remembered by an input method.
    token_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                                Qt::ImhHiddenText);
    form->addRow(editorText(TokenEditorModel::fieldTitle), token_);
    layout->addLayout(form);

    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("tokenEditor.error"));
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: orange;"));
    layout->addWidget(error_);

    auto* buttons = new QHBoxLayout();
    cancel_ = new QPushButton(editorText(TokenEditorModel::cancelTitle), this);
    cancel_->setObjectName(QStringLiteral("tokenEditor.cancel"));
    save_ = new QPushButton(editorText(TokenEditorModel::saveTitle), this);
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
        store_.send(bindToken(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
        base::secureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    });
    QObject::connect(save_, &QPushButton::clicked, this,
                     [this] { store_.send(VaultSettingsFeature::Actions::SaveTokenTapped{}); });
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { store_.send(bindTokenEditorPresented(false)); });

    render(store_.state());
    watch_ = store_.observe([](const VaultSettingsFeature::State& state) { return state; },
                            [this](const VaultSettingsFeature::State& state) { render(state); });
}

void RealmTokenEditor::render(const VaultSettingsFeature::State& state) {
    const TokenEditorModel model = tokenEditorModel(state);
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
    setWindowTitle(editorText(TokenEditorModel::title));
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    editor_ = new RealmTokenEditor(store_, this);
    layout->addWidget(editor_);
    follow(store_.state().tokenEditorPresented);
    watch_ = store_.observe([](const VaultSettingsFeature::State& state) { return state.tokenEditorPresented; },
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
    if (!tokenEditorModel(store_.state()).interactiveDismissAllowed) {
        return;
    }
    store_.send(bindTokenEditorPresented(false));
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

}  // namespace velthor::app
