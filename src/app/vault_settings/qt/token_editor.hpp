#pragma once
// The token editor: where the user pastes the 1Password service-account token
// and saves it (tokenEditorModel over the store's state). RealmTokenEditor is
// the content; RealmTokenEditorSheet is the window-modal sheet that hosts it
// and follows `tokenEditorPresented` (shown while true; Escape or the window's
// close button set it false, except while a save runs).
//
// Object names: "tokenEditor" with "tokenEditor.title", "tokenEditor.token"
// (the secure field), "tokenEditor.error", "tokenEditor.save",
// "tokenEditor.cancel"; the sheet "tokenEditorSheet".
//
// Made and used on the store's thread (the GUI thread); the store outlives
// the widgets.

#include <QDialog>
#include <QWidget>

#include "app/store/store.hpp"
#include "app/vault_settings/qt/vault_settings_store.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace velthor::app::vault_settings::qt {

class RealmTokenEditor : public QWidget {
public:
    explicit RealmTokenEditor(VaultSettingsStore store, QWidget* parent = nullptr);

private:
    void render(const vault_settings::VaultSettingsFeature::State& state);

    VaultSettingsStore store_;
    QLineEdit* token_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
    store::Subscription watch_;
};

class RealmTokenEditorSheet : public QDialog {
public:
    explicit RealmTokenEditorSheet(VaultSettingsStore store, QWidget* parent = nullptr);

    RealmTokenEditor* editor() const noexcept { return editor_; }

    // Escape and the close button: ask the feature to close, unless saving.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void follow(bool presented);

    VaultSettingsStore store_;
    RealmTokenEditor* editor_ = nullptr;
    store::Subscription watch_;
};

}  // namespace velthor::app::vault_settings::qt
