// The approver store harness, compiled once for the approver tests.
#include "app/approver/testing/approver_harness.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <utility>

#include "app/approver/approver_catalog_observation.hpp"
#include "app/approver/open_url.hpp"
#include "app/catalog/presentation_catalog.hpp"
#include "app/clients/clipboard_client.hpp"
#include "app/clients/realm_vault_sync_client.hpp"

namespace velthor::app::approver::testing {

namespace asio = boost::asio;

using namespace std::chrono_literals;

// With first ID byte 7, reuse 600 and items a and b, an approval reads
// "decide:approve:7:reuse=600:a,b"; a denial without either reads "decide:deny:7:reuse=none:". The
// scripted client logs through this same function, so expectations built with it match the log's
// format.
std::string decideCall(bool approve, const schema::RealmPresentationRequest& request,
                       std::optional<std::int64_t> reuse, const std::vector<std::string>& items) {
    std::string text = std::string("decide:") + (approve ? "approve:" : "deny:") + std::to_string(request.requestID.at(0)) +
                       ":reuse=" + (reuse ? std::to_string(*reuse) : "none") + ":";
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : ",") + items[i];
    }
    return text;
}

schema::Uuid loadID(int n) {
    std::string text = std::to_string(n);
    // Pads the decimal digits to the 12 places of the last group: 12 gives ten zeros and "12". `n`
    // must not be negative, since a minus sign would make the text no UUID.
    return *schema::Uuid::fromText("00000000-0000-0000-0000-" + std::string(12 - text.size(), '0') + text);
}

ApproverHarness::ApproverHarness() : catalog(catalog::openPresentationCatalogDatabase()) {}

namespace {

// The lambdas hold the harness by reference, so it must outlive every call still running. Members
// not replaced here keep the behaviour of testValue().
clients::RealmAppClient scriptedClient(ApproverHarness& h) {
    clients::RealmAppClient client = clients::RealmAppClient::testValue();
    client.decide =
        [&h](schema::RealmPresentationRequest request, bool approve, std::optional<std::int64_t> reuse,
             std::vector<schema::RealmItemSelection> selections) -> asio::awaitable<clients::DecisionOutcome> {
        std::vector<std::string> items;
        for (const auto& selection : selections) {
            items.push_back(selection.item);
        }
        // Logged before the sleep, so a test sees the call without advancing the clock. The
        // outcome is read after it, so a test can still change it during that second.
        h.calls->push_back(decideCall(approve, request, reuse, items));
        co_await h.loop.clock().sleepFor(1s);
        co_return h.decideOutcome;
    };
    client.candidates = [&h]() -> asio::awaitable<std::vector<schema::RealmItemCandidate>> {
        h.calls->push_back("candidates");
        co_await h.loop.clock().sleepFor(1s);
        // Each call uses up one queued answer, taken when it wakes, so the test must have queued
        // one by then. It is removed before the error check, so a scripted failure is used up too.
        auto answer = std::move(h.candidateAnswers.front());
        h.candidateAnswers.pop_front();
        if (auto* error = std::get_if<std::exception_ptr>(&answer)) {
            std::rethrow_exception(*error);
        }
        co_return std::get<std::vector<schema::RealmItemCandidate>>(std::move(answer));
    };
    return client;
}

clients::RealmVaultSyncClient scriptedSync(ApproverHarness& h) {
    clients::RealmVaultSyncClient sync;
    sync.sync = [&h]() -> asio::awaitable<schema::VaultSyncResult> {
        h.calls->push_back("sync");
        co_await h.loop.clock().sleepFor(1s);
        if (auto* error = std::get_if<std::exception_ptr>(&h.syncAnswer)) {
            std::rethrow_exception(*error);
        }
        // Copied rather than moved out: unlike the candidate answers, one sync answer serves any
        // number of calls.
        co_return std::get<schema::VaultSyncResult>(h.syncAnswer);
    };
    return sync;
}

}  // namespace

std::unique_ptr<ApproverTestStore> ApproverHarness::store(ApproverState initial) {
    auto prepare = [this](store::DependencyValues& values) {
        // Shares the counter instead of copying its value, so a test that changes `*now` moves the
        // time of a store already running.
        values.set<store::DateGenerator>(store::DateGenerator{.now = [now = now] {
            return store::DateGenerator::TimePoint(std::chrono::seconds(*now));
        }});
        values.set<store::UuidGenerator>(store::UuidGenerator::incrementing());
        values.set<clients::RealmAppClient>(scriptedClient(*this));
        values.set<clients::RealmVaultSyncClient>(scriptedSync(*this));
        values.set<catalog::DefaultDatabaseKey>(catalog);
        // Counts the job, then passes it to the test queue, so `catalogJobs` grows even if the job
        // fails.
        values.set<catalog::CatalogQueueKey>([jobs = catalogJobs, queue = catalog::CatalogQueueKey::testValue()](
                                        std::function<void()> job) -> asio::awaitable<void> {
            ++*jobs;
            return queue(std::move(job));
        });
        values.set<ReferenceRanking>(scriptedRanking(ranking));
        values.set<clients::ClipboardClient>(clients::ClipboardClient{
            .read = [] { return std::optional<std::string>(); },
            .write = [calls = calls](std::string text) { calls->push_back("clipboard:" + text); }});
        // Reads `opens` through the harness at each call, so a test can switch the answer between
        // two links.
        values.set<OpenURLClient>(OpenURLClient{.open = [this](std::string url) -> asio::awaitable<bool> {
            calls->push_back("open:" + url);
            co_return opens;
        }});
    };
    auto store = std::make_unique<ApproverTestStore>(loop, std::move(initial), approverReducer(), prepare);
    // The catalog's rows reach the store as in the app, posted to its loop and
    // received as catalogItemsChanged; the first read is dropped, since the
    // store starts from the rows the test gave it.
    auto first = std::make_shared<bool>(true);
    // `first` is shared because a std::function may be copied, and all copies must agree on
    // whether the first read has gone by. The exchange returns true once, dropping that delivery;
    // later ones are posted to the loop rather than run in place.
    database::SerialDatabase::Deliver deliver = [first, executor = loop.executor()](std::function<void()> result) {
        if (!std::exchange(*first, false)) {
            asio::post(executor, std::move(result));
        }
    };
    // Needs the store's sender, so it comes after the store is made. Making another store replaces
    // this observation, while the catalog database stays the same for the whole harness.
    itemsWatch = observeApproverCatalogItems(*catalog, std::move(deliver), store->outsideSender());
    return store;
}

void receiveCatalogRows(ApproverTestStore& store, const std::vector<ReferenceCandidate>& candidates,
                        base::SourceLocation location) {
    const auto rows = catalogItemsFrom(candidates);
    // `rows` serves both as the expected action and as the expected state change. Passing
    // `location` on lets a mismatch be reported at the caller's line.
    store.receive(approver_action::CatalogItemsChanged{rows}, [&](ApproverState& s) { s.catalogItems = rows; },
                  location);
}

ApproverState ApproverHarness::readyWith(const std::vector<schema::RealmPresentationRequest>& requests) {
    ApproverState state;
    // Builds the state through applySnapshot instead of setting fields, so it follows that
    // method's rules. `*now` is read here, so set the time before calling.
    state.applySnapshot(true, true, requests, {}, *now);
    return state;
}

}  // namespace velthor::app::approver::testing
