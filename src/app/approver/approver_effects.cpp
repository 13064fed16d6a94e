// The approver's effects. Each takes its clients from the dependency values that
// were current when the reducer made it, and checks just before every send
// whether it was cancelled (then it sends nothing). Thrown errors become the
// Failure texts of ApproverFailure::from; a cancellation is never reported.
#include <exception>
#include <utility>

#include "app/approver/approver_action.hpp"
#include "app/approver/open_url.hpp"
#include "app/catalog/presentation_catalog.hpp"
#include "app/clients/clipboard_client.hpp"
#include "app/clients/realm_vault_sync_client.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"

namespace velthor::app::approver::approver_effects {

namespace asio = boost::asio;

namespace {
namespace act = approver_action;
using Values = store::DependencyValues;

// The 1Password app's scheme with nothing after it.
constexpr std::string_view onePasswordURL = "onepassword://";

void sendUnlessCancelled(const store::Send<ApproverAction>& send, ApproverAction action) {
    if (!send.isCancelled()) {
        send(std::move(action));
    }
}

// The failure of a load, or nothing when the load's task was cancelled.
std::optional<ApproverFailure> loadFailure(const std::exception_ptr& error, const store::Send<ApproverAction>& send) {
    const auto* failure = platform::failureAs<std::exception>(error);
    if (!failure) {
        std::rethrow_exception(error);  // no failure the approver can show: passed on
    }
    if (platform::isCancellation(error) || send.isCancelled()) {
        return std::nullopt;
    }
    return ApproverFailure::from(*failure);
}

// Asks the core for candidates and, for the detail load, replaces the catalog's
// items with them and reads the rows back on the catalog's queue (a failed
// write fails the load).
asio::awaitable<std::vector<ReferenceCandidate>> fetchCandidates(clients::RealmAppClient client,
                                                                 catalog::CatalogWork catalog, bool throughCatalog,
                                                                 store::Send<ApproverAction> send) {
    auto items = co_await client.candidates();
    if (!throughCatalog) {
        co_return referenceCandidatesFrom(items);
    }
    if (send.isCancelled()) {
        throw platform::async::TaskCancelled();
    }
    // The job owns what it reads and writes: it may outlive this frame when the
    // app's loop goes away while it runs.
    auto stored = std::make_shared<std::vector<schema::RealmItemCandidate>>();
    std::function<void(database::SerialDatabase&)> job = [items = std::move(items),
                                                             stored](database::SerialDatabase& database) {
        database.writeWithoutTransaction(
            [&](database::Connection& connection) { catalog::replaceCatalogItems(items, connection); });
        for (auto& row :
             database.read([](database::Connection& connection) { return catalog::fetchCatalogItems(connection); })) {
            stored->push_back(std::move(row.candidate));
        }
    };
    co_await catalog.run(std::move(job));
    co_return referenceCandidatesFrom(*stored);
}

// One body for both loads: the detail load (a grant id, through the catalog)
// and the row load (no grant id).
asio::awaitable<void> runLoad(store::Send<ApproverAction> send, clients::RealmAppClient client,
                              catalog::CatalogWork catalog, schema::Uuid loadID, std::optional<std::string> grantID) {
    const auto wrap = [&](ReferenceCandidatesResult result) -> ApproverAction {
        if (grantID) {
            return act::ReferenceCandidatesLoaded{loadID, *grantID, std::move(result)};
        }
        return act::RowReferenceCandidatesLoaded{loadID, std::move(result)};
    };
    std::exception_ptr error;
    try {
        auto candidates = co_await fetchCandidates(std::move(client), std::move(catalog), grantID.has_value(), send);
        sendUnlessCancelled(send, wrap(ReferenceCandidatesResult(std::move(candidates))));
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    if (auto failure = loadFailure(error, send)) {
        sendUnlessCancelled(send, wrap(ReferenceCandidatesResult(std::move(*failure))));
    }
}

asio::awaitable<void> runDecide(store::Send<ApproverAction> send, clients::RealmAppClient client,
                                schema::RealmPresentationRequest request, bool approve,
                                std::optional<std::int64_t> reuseSeconds,
                                std::vector<schema::RealmItemSelection> selections) {
    const clients::DecisionOutcome outcome =
        co_await client.decide(request, approve, reuseSeconds, std::move(selections));
    sendUnlessCancelled(send, act::RealmDecisionFinished{std::move(request), outcome});
}

// The sync runs only for `reloadCandidates`; its failure becomes the message.
asio::awaitable<void> runRefresh(store::Send<ApproverAction> send, clients::RealmVaultSyncClient vaultSync,
                                 bool reloadCandidates) {
    std::optional<std::string> message;
    if (reloadCandidates) {
        std::exception_ptr error;
        try {
            const schema::VaultSyncResult result = co_await vaultSync.sync();
            if (const auto failure = result.failure()) {
                message = std::string(clients::userMessage(*failure));
            }
        } catch (const std::exception&) {
            error = std::current_exception();
        }
        if (error) {
            co_await platform::rethrowIfOwnCancellation(error);
            message = std::string(clients::vaultSyncErrorMessage(*platform::failureAs<std::exception>(error)));
        }
    }
    sendUnlessCancelled(send, act::DelegateRefreshRequested{});
    sendUnlessCancelled(send, act::RealmRefreshFinished{std::move(message), reloadCandidates});
}

// The copy comes first, so a failure to open leaves the name on the clipboard.
asio::awaitable<void> runCopyAndOpen(store::Send<ApproverAction> send, clients::ClipboardClient clipboard,
                                     OpenURLClient opener, std::string text, ApproverGrantDetail grant) {
    clipboard.write(std::move(text));
    const bool opened = co_await opener.open(std::string(onePasswordURL));
    if (!opened) {
        sendUnlessCancelled(send, act::OnePasswordCouldNotOpen{std::move(grant)});
    }
}

}  // namespace

Act decide(schema::RealmPresentationRequest request, bool approve, std::optional<std::int64_t> reuseSeconds,
           std::vector<schema::RealmItemSelection> selections) {
    return Act::run([request = std::move(request), approve, reuseSeconds, selections = std::move(selections)](
                        store::Send<ApproverAction> send, const Values& values) {
        return runDecide(std::move(send), values.get<clients::RealmAppClient>(), request, approve, reuseSeconds,
                         selections);
    });
}

Act retry(schema::RealmPresentationRequest request) {
    return Act::send(act::RealmDecisionFinished{std::move(request), clients::DecisionOutcome::unavailable()});
}

Act loadCandidates(schema::Uuid loadID, std::string grantID) {
    return Act::run([loadID, grantID = std::move(grantID)](store::Send<ApproverAction> send, const Values& values) {
               return runLoad(std::move(send), values.get<clients::RealmAppClient>(),
                              catalog::CatalogWork::from(values), loadID, grantID);
           })
        .cancellable(ApproverCancelID::candidates, true);
}

Act loadRowCandidates(schema::Uuid loadID) {
    return Act::run([loadID](store::Send<ApproverAction> send, const Values& values) {
               return runLoad(std::move(send), values.get<clients::RealmAppClient>(), catalog::CatalogWork{}, loadID,
                              std::nullopt);
           })
        .cancellable(ApproverCancelID::rowCandidates, true);
}

Act refresh(bool reloadCandidates) {
    return Act::run([reloadCandidates](store::Send<ApproverAction> send, const Values& values) {
        return runRefresh(std::move(send), values.get<clients::RealmVaultSyncClient>(), reloadCandidates);
    });
}

Act copyAndOpen(std::string text, ApproverGrantDetail grant) {
    return Act::run(
        [text = std::move(text), grant = std::move(grant)](store::Send<ApproverAction> send, const Values& values) {
            return runCopyAndOpen(std::move(send), values.get<clients::ClipboardClient>(), values.get<OpenURLClient>(),
                                  text, grant);
        });
}

}  // namespace velthor::app::approver::approver_effects
