#pragma once
// The vault settings feature: this device's 1Password service-account token
// (typed, saved to the core, deleted there) and the sync state of its vault
// replica, kept in step with the presentation catalog.
//
// Dependencies, read when the reducer makes an effect: the default database
// (the presentation catalog), RealmVaultSyncClient (`snapshot`, `sync`) and
// RealmSetupClient (`importToken`, `removeToken`).
//
// Body, for every action: the binding step, the reducer, then the alert step
// (any alert action clears `alert`).
//
// Reducer:
//   confirmDeleteTokenTapped  alert "Delete token?" (Delete Token / Cancel)
//   alert(deleteConfirmed)    sends deleteTokenTapped at once
//   binding                   tokenEditorPresented set false empties `token`
//   deleteTokenTapped         not while saving, deleting or syncing; isDeleting,
//                             !isLoading; cancel the load, then delete
//   loadCatalog               not while saving, deleting or syncing; isLoading;
//                             the load under CancelID::catalog, cancelling one
//                             still running (a view that left cancels its load,
//                             which then sends nothing: the next one replaces it)
//   saveTokenTapped           not while saving, deleting or syncing; the token
//                             trimmed of white space and newlines (empty: no
//                             change); token emptied, isSaving, !isLoading, no
//                             error; cancel the load, then save the bytes
//   syncTapped                not while syncing, saving or deleting; isSyncing,
//                             !isLoading, no error; cancel the load, then sync
//   catalogResponse/syncResponse  clear their flag; error = the text
//   tokenResponse             clear isSaving and isDeleting; failure: error;
//                             success: editor closed, delegate(tokenChanged)
//   catalogChanged            catalog = the value read from the database
//
// Effects (their actions are dropped once they are cancelled):
//   load    snapshot; stop if cancelled; in one write: stop if cancelled, then
//           store the snapshot (replaceCatalogVaults); catalogResponse(none).
//           A failure that is not a cancellation: catalogResponse(loadFailure).
//   sync    sync; completed: store the snapshot, syncResponse(none), then
//           delegate(vaultChanged); a failed write or call: syncResponse with
//           vaultSyncErrorMessage; failed(cause): syncResponse(userMessage).
//   save    importToken; empty the catalog; tokenResponse(success); failure:
//           invalidToken -> invalidTokenMessage, else saveFailure.
//   delete  removeToken; empty the catalog; tokenResponse(success); failure:
//           deleteFailure.
//
// `catalog` is a live read of the catalog (CatalogQuery): the app observes the
// database (observeVaultSettingsCatalog) and hands each new value to the
// feature as catalogChanged (vault_catalog_observation.hpp), so the effects' writes show up without any action
// of theirs.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/catalog/catalog_rows.hpp"
#include "app/store/reducer.hpp"
#include "base/secret_bytes.hpp"

namespace velthor::app::vault_settings {

// The token text while the user types it: the bytes are wiped when the last
// copy goes (states are copied by bindings and tests). Never printed.
class TokenText {
public:
    TokenText() = default;
    explicit TokenText(std::string_view text);

    std::string_view view() const noexcept;
    bool empty() const noexcept { return view().empty(); }
    bool operator==(const TokenText& other) const noexcept;

private:
    std::shared_ptr<const base::SecretBytes> bytes_;
};

inline constexpr std::string_view loadFailureMessage = "Could not read the local vault catalog. Try Sync.";
inline constexpr std::string_view saveFailureMessage = "Could not save the token on this device.";
inline constexpr std::string_view deleteFailureMessage = "Could not remove the token from this device.";
// "Paste a valid 1Password service account token. It starts with ops_."
std::string invalidTokenMessage();

inline constexpr std::string_view deleteAlertTitle = "Delete token?";
inline constexpr std::string_view deleteAlertMessage =
    "Remove the service account token from this device\u2019s secret store. This device will stop approving requests "
    "until you add a token.";

// The one thing the alert's buttons can ask for.
enum class AlertAction { deleteConfirmed };

struct AlertButton {
    enum class Role { destructive, cancel };
    std::string title;
    Role role = Role::cancel;
    std::optional<AlertAction> action;  // none: the button only closes the alert
    bool operator==(const AlertButton&) const = default;
};

struct AlertState {
    std::string title;
    std::string message;
    std::vector<AlertButton> buttons;
    bool operator==(const AlertState&) const = default;
};

// The delete confirmation: "Delete Token" (destructive) then "Cancel".
AlertState deleteTokenAlert();

struct VaultSettingsFeature {
    struct State {
        std::optional<vault_settings::AlertState> alert;
        catalog::CatalogQuery::Value catalog;
        std::optional<std::string> error;
        bool isDeleting = false;
        bool isLoading = false;
        bool isSaving = false;
        bool isSyncing = false;
        TokenText token;
        bool tokenEditorPresented = false;

        bool operator==(const State&) const = default;
    };

    struct TokenFailure {
        std::string message;
        bool operator==(const TokenFailure&) const = default;
    };

    enum class Delegate { tokenChanged, vaultChanged };
    enum class CancelID { catalog };

    struct Actions {
        // The alert's presentation: a button's action, or none for a dismissal.
        struct Alert {
            std::optional<vault_settings::AlertAction> presented;
            bool operator==(const Alert&) const = default;
        };
        struct ConfirmDeleteTokenTapped {
            bool operator==(const ConfirmDeleteTokenTapped&) const = default;
        };
        struct DeleteTokenTapped {
            bool operator==(const DeleteTokenTapped&) const = default;
        };
        struct LoadCatalog {
            bool operator==(const LoadCatalog&) const = default;
        };
        struct CatalogResponse {
            std::optional<std::string> error;  // none: the load succeeded
            bool operator==(const CatalogResponse&) const = default;
        };
        struct SaveTokenTapped {
            bool operator==(const SaveTokenTapped&) const = default;
        };
        struct SyncTapped {
            bool operator==(const SyncTapped&) const = default;
        };
        struct SyncResponse {
            std::optional<std::string> error;  // none: the sync completed
            bool operator==(const SyncResponse&) const = default;
        };
        struct TokenResponse {
            std::optional<TokenFailure> failure;  // none: success
            bool operator==(const TokenResponse&) const = default;
        };
        struct DelegateAction {
            Delegate delegate = Delegate::tokenChanged;
            bool operator==(const DelegateAction&) const = default;
        };
        // The catalog's live query read a new value.
        struct CatalogChanged {
            catalog::CatalogQuery::Value value;
            bool operator==(const CatalogChanged&) const = default;
        };
    };

    using Action = std::variant<Actions::Alert, Actions::ConfirmDeleteTokenTapped, store::BindingAction<State>,
                                Actions::DeleteTokenTapped, Actions::LoadCatalog, Actions::CatalogResponse,
                                Actions::SaveTokenTapped, Actions::SyncTapped, Actions::SyncResponse,
                                Actions::TokenResponse, Actions::DelegateAction, Actions::CatalogChanged>;

    static store::Reducer<State, Action> reducer();
};

// Binding actions of the two fields that views bind.
VaultSettingsFeature::Action bindToken(std::string_view text);
VaultSettingsFeature::Action bindTokenEditorPresented(bool presented);

// For test failures: flags, error and catalog; the token only by its length.
std::ostream& operator<<(std::ostream& out, const VaultSettingsFeature::State& state);
std::ostream& operator<<(std::ostream& out, const VaultSettingsFeature::Action& action);

}  // namespace velthor::app::vault_settings
