/*
 * Turns the vault settings' actions into state changes and effects. Each action passes through the
 * binding step, then reduce, then alertStep, all on the same State. Save, delete and sync exclude
 * one another through their flags in State, and starting one cancels a running catalog load.
 * Effects report back as response actions that lower the flags again, while catalog values come in
 * separately as CatalogChanged.
 */
#include "app/vault_settings/vault_settings_feature.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app/vault_settings/vault_settings_effects.hpp"
#include "protocol/service_account_token_error.hpp"
#include "base/utf8.hpp"

namespace velthor::app::vault_settings {

namespace {

using Feature = VaultSettingsFeature;
using State = Feature::State;
using Action = Feature::Action;
using E = store::Effect<Action>;
using act = VaultSettingsFeature::Actions;

// Inherits the call operator of each lambda, so std::visit picks the handler by the type of the
// action held. An alternative added to Action without a matching handler fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Unicode's White_Space characters (what a paste may bring around a token):
// the ASCII controls tab to carriage return and space, NEL, NO-BREAK SPACE,
// OGHAM SPACE MARK, U+2000 to U+200A, the line and paragraph separators, the
// narrow and medium mathematical spaces and the ideographic space.
bool isWhiteSpace(std::string_view character) {
    static constexpr std::array<std::string_view, 8> others{"\u0085", "\u00a0", "\u1680", "\u2028", "\u2029",
                                                            "\u202f", "\u205f", "\u3000"};
    if (character.size() == 1) {
        const char c = character.front();
        return c == ' ' || (c >= '\t' && c <= '\r');
    }
    // In UTF-8 these are E2 80 80 to E2 80 8A. The casts matter where char is signed, since a
    // negative value would never equal 0xe2. U+2028 ends in A8 and is left to the list below.
    if (character.size() == 3 && static_cast<unsigned char>(character[0]) == 0xe2 &&
        static_cast<unsigned char>(character[1]) == 0x80 && static_cast<unsigned char>(character[2]) <= 0x8a) {
        return true;  // U+2000 to U+200A
    }
    for (const auto space : others) {
        if (character == space) return true;
    }
    return false;
}

// The text without leading and trailing white space and newlines. Bytes that
// are not well-formed UTF-8 count as text.
std::string_view trimmed(std::string_view text) {
    // White space alone leaves first at the text's size and end at 0, so the result is empty. For
    // " ops_x " (7 bytes) first becomes 1 and end 6, which gives the 5 bytes of ops_x.
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        // A length of at least 1 keeps the loop moving even where no sequence is recognised.
        const std::size_t length = std::max<std::size_t>(base::utf8SequenceLength(text, at), 1);
        if (!isWhiteSpace(text.substr(at, length))) {
            first = std::min(first, at);
            // Moves on with each character that is not white space, so white space inside the text
            // is kept.
            end = at + length;
        }
        at += length;
    }
    return first < end ? text.substr(first, end - first) : std::string_view();
}

// isLoading does not count: a running load holds back neither the other operations, which cancel
// it, nor a new load, which replaces it.
bool anyOperationRunning(const State& state) { return state.isSaving || state.isDeleting || state.isSyncing; }

// Pairs the operation with a cancel of the load, whose older snapshot could otherwise be written
// after the operation's own catalog change. Callers clear isLoading themselves, because a
// cancelled load sends no response that would do it.
E afterCancellingLoad(E operation) {
    return E::merge(E::cancel(Feature::CancelID::catalog), std::move(operation));
}

E reduce(State& state, const Action& action) {
    return std::visit(
        Overloaded{
            [&](const act::Alert& alert) {
                if (alert.presented == vault_settings::AlertAction::deleteConfirmed) {
                    // Goes through the action of its own so that the guard against running
                    // operations applies here too.
                    return E::send(act::DeleteTokenTapped{});
                }
                return E::none();
            },
            [&](const act::ConfirmDeleteTokenTapped&) {
                state.alert = vault_settings::deleteTokenAlert();
                return E::none();
            },
            [&](const store::BindingAction<State>& binding) {
                // The binding step has already stored the new value, so state shows whether the
                // editor was just closed. Typing or opening the editor leaves the token alone.
                if (binding.sets<&State::tokenEditorPresented>() && !state.tokenEditorPresented) {
                    state.token = TokenText();
                }
                return E::none();
            },
            [&](const act::DeleteTokenTapped&) {
                if (anyOperationRunning(state)) {
                    return E::none();
                }
                state.isDeleting = true;
                state.isLoading = false;
                return afterCancellingLoad(vault_settings_effects::deleteToken());
            },
            [&](const act::LoadCatalog&) {
                // A load asked while one runs replaces it (cancel in flight): the
                // running one may belong to a view that went away and cancelled
                // it, and would otherwise leave isLoading set for good.
                if (anyOperationRunning(state)) {
                    return E::none();
                }
                state.isLoading = true;
                return vault_settings_effects::loadCatalog().cancellable(Feature::CancelID::catalog, true);
            },
            [&](const act::CatalogResponse& response) {
                state.isLoading = false;
                state.error = response.error;
                return E::none();
            },
            [&](const act::SaveTokenTapped&) {
                if (anyOperationRunning(state)) {
                    return E::none();
                }
                // This is a view into the bytes held by state.token, so the SecretBytes must be
                // built before state.token is replaced below.
                const std::string_view token = trimmed(state.token.view());
                if (token.empty()) {
                    return E::none();
                }
                base::SecretBytes bytes(token);
                // Emptied as the save starts; a failed save does not put the text back, so it has
                // to be entered again.
                state.token = TokenText();
                state.isSaving = true;
                state.isLoading = false;
                state.error.reset();
                return afterCancellingLoad(vault_settings_effects::saveToken(std::move(bytes)));
            },
            [&](const act::SyncTapped&) {
                if (anyOperationRunning(state)) {
                    return E::none();
                }
                state.isSyncing = true;
                state.isLoading = false;
                state.error.reset();
                return afterCancellingLoad(vault_settings_effects::sync());
            },
            [&](const act::SyncResponse& response) {
                state.isSyncing = false;
                state.error = response.error;
                return E::none();
            },
            [&](const act::TokenResponse& response) {
                // Save and delete share this response. The guards let only one of them run at a
                // time, so both flags can be cleared without asking which it was.
                state.isDeleting = false;
                state.isSaving = false;
                if (response.failure) {
                    state.error = response.failure->message;
                    return E::none();
                }
                state.tokenEditorPresented = false;
                return E::send(act::DelegateAction{Feature::Delegate::tokenChanged});
            },
            [&](const act::DelegateAction&) { return E::none(); },
            [&](const act::CatalogChanged& changed) {
                state.catalog = changed.value;
                return E::none();
            },
        },
        action);
}

// The alert as a presented child: any of its actions ends the presentation.
E alertStep(State& state, const Action& action) {
    if (std::holds_alternative<act::Alert>(action)) {
        state.alert.reset();
    }
    return E::none();
}

}  // namespace

// ---- TokenText ----

TokenText::TokenText(std::string_view text) {
    // Empty text keeps the null pointer of a default TokenText, so both give an empty view and
    // compare equal.
    if (!text.empty()) {
        bytes_ = std::make_shared<const base::SecretBytes>(text);
    }
}

// The view stays valid only while some copy of this TokenText holds the bytes.
std::string_view TokenText::view() const noexcept { return bytes_ ? bytes_->view() : std::string_view(); }

bool TokenText::operator==(const TokenText& other) const noexcept {
    const std::string_view a = view();
    const std::string_view b = other.view();
    // Texts of different length are unequal at once; for equal lengths the time taken does not
    // tell where the bytes differ. State's defaulted equality compares its token through this
    // operator.
    return a.size() == b.size() &&
           base::constantTimeEqual({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                                   {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

// ---- texts and the alert ----

std::string invalidTokenMessage() {
    return "Paste a valid 1Password service account token. It starts with " +
           std::string(protocol::kServiceAccountTokenPrefix) + ".";
}

AlertState deleteTokenAlert() {
    return AlertState{
        .title = std::string(deleteAlertTitle),
        .message = std::string(deleteAlertMessage),
        .buttons =
            {
                AlertButton{"Delete Token", AlertButton::Role::destructive, AlertAction::deleteConfirmed},
                AlertButton{"Cancel", AlertButton::Role::cancel, std::nullopt},
            },
    };
}

// ---- the feature ----

store::Reducer<State, Action> VaultSettingsFeature::reducer() {
    // The order is part of the behaviour: with reduce ahead of the binding step, closing the
    // editor would still look open to reduce and the token would remain.
    return store::combine<State, Action>(store::bindingReducer<State, Action>(), &reduce, &alertStep);
}

Action bindToken(std::string_view text) { return store::BindingAction<State>::set<&State::token>(TokenText(text)); }

Action bindTokenEditorPresented(bool presented) {
    return store::BindingAction<State>::set<&State::tokenEditorPresented>(presented);
}

// ---- printing ----

std::ostream& operator<<(std::ostream& out, const State& state) {
    // Flags print as 0 or 1 unless the stream is set to boolalpha.
    out << "{alert: " << (state.alert ? state.alert->title : "none") << ", catalog: {loaded: " << state.catalog.loaded
        << ", confirmedEmpty: " << state.catalog.confirmedEmpty << ", vaults: " << state.catalog.vaults.size()
        << "}, error: " << state.error.value_or("none") << ", isDeleting: " << state.isDeleting
        << ", isLoading: " << state.isLoading << ", isSaving: " << state.isSaving << ", isSyncing: " << state.isSyncing
        << ", token: " << state.token.view().size() << " bytes, tokenEditorPresented: " << state.tokenEditorPresented
        << "}";
    return out;
}

std::ostream& operator<<(std::ostream& out, const Action& action) {
    // Listed in the order of Action's alternatives, because index() selects the name:
    // BindingAction is the third alternative, index 2, and prints binding. A name missing at the
    // end would still compile and print as empty text.
    static constexpr std::array<std::string_view, std::variant_size_v<Action>> names{
        "alert",       "confirmDeleteTokenTapped", "binding",      "deleteTokenTapped",
        "loadCatalog", "catalogResponse",          "saveTokenTapped", "syncTapped",
        "syncResponse", "tokenResponse",           "delegate",     "catalogChanged",
    };
    // A binding prints its name alone, which keeps a typed token out of the output.
    out << names[action.index()];
    if (const auto* response = std::get_if<act::CatalogResponse>(&action)) {
        out << "(" << response->error.value_or("none") << ")";
    } else if (const auto* sync = std::get_if<act::SyncResponse>(&action)) {
        out << "(" << sync->error.value_or("none") << ")";
    } else if (const auto* token = std::get_if<act::TokenResponse>(&action)) {
        out << "(" << (token->failure ? token->failure->message : "success") << ")";
    } else if (const auto* delegate = std::get_if<act::DelegateAction>(&action)) {
        out << (delegate->delegate == Feature::Delegate::tokenChanged ? "(tokenChanged)" : "(vaultChanged)");
    } else if (const auto* changed = std::get_if<act::CatalogChanged>(&action)) {
        out << "(loaded: " << changed->value.loaded << ", vaults: " << changed->value.vaults.size() << ")";
    }
    return out;
}

}  // namespace velthor::app::vault_settings
