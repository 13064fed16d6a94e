#pragma once
// A TestStore of the approver feature with scripted clients: every call is
// written to `calls`; decide, candidates and sync each take one second on the
// loop's clock, then answer what the test scripted. The time that the reducer
// reads is `now` (whole seconds); UUIDs count up from ...0000. Writes of the
// catalog's item rows reach the store as catalogItemsChanged (received).

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/approver/approver_action.hpp"
#include "app/approver/testing/approver_fixtures.hpp"
#include "app/store/test_store.hpp"
#include "app/store/testing/issue_capture.hpp"
#include "database/serial_database.hpp"
#include "schema/vault_sync.hpp"

namespace velthor::app::approver::testing {

using ApproverTestStore = store::TestStore<ApproverState, ApproverAction>;

struct ApproverHarness {
    using CandidateAnswer = std::variant<std::vector<schema::RealmItemCandidate>, std::exception_ptr>;

    platform::async::TestLoop loop;
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1000);
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    clients::DecisionOutcome decideOutcome = clients::DecisionOutcome::completed();
    std::deque<CandidateAnswer> candidateAnswers;
    std::variant<schema::VaultSyncResult, std::exception_ptr> syncAnswer =
        schema::VaultSyncResult::completed(schema::VaultSyncSnapshot{});
    bool opens = true;
    std::shared_ptr<database::SerialDatabase> catalog;
    std::shared_ptr<int> catalogJobs = std::make_shared<int>(0);  // jobs run on the catalog's queue (in place)
    database::Observation itemsWatch;  // the catalog's rows to the last store made
    ScriptedRanking ranking;
    RankingScope rankingScope{ranking};  // what expectations outside the store read
    store::testing::IssueCapture issues;

    ApproverHarness();
    std::unique_ptr<ApproverTestStore> store(ApproverState initial = {});
    // The state after a ready snapshot of `requests` (no history, revision 0),
    // as realmSnapshot leaves it at `now`.
    ApproverState readyWith(const std::vector<schema::RealmPresentationRequest>& requests);
};

// "decide:<approve|deny>:<first byte of the request id>:reuse=<seconds|none>:<item ids joined by ,>"
std::string decideCall(bool approve, const schema::RealmPresentationRequest& request,
                       std::optional<std::int64_t> reuse = std::nullopt, const std::vector<std::string>& items = {});

// Receives the catalog's rows as a detail load of `candidates` left them
// (they arrive before the load's result).
void receiveCatalogRows(ApproverTestStore& store, const std::vector<ReferenceCandidate>& candidates,
                        base::SourceLocation location = base::SourceLocation::current());

// The loader's UUID number `n`.
schema::Uuid loadID(int n);

}  // namespace velthor::app::approver::testing
