#pragma once
// Requests, candidates and a scripted ranking for the approver tests.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/approver/approver_state.hpp"
#include "app/approver/reference_ranking.hpp"

namespace velthor::app::approver::testing {

// An access request whose ID is 32 bytes of `id`, expiring far in the future.
inline schema::RealmPresentationRequest accessRequest(std::uint8_t id,
                                                      std::vector<schema::RealmPresentationAccess> access = {}) {
    schema::RealmPresentationRequest request;
    request.requestID = base::Bytes(32, id);
    request.digest = base::Bytes(32, static_cast<std::uint8_t>(id + 100));
    request.operation = "access";
    request.realm = "realm";
    request.expiresAt = 4'000'000'000;
    request.access = std::move(access);
    return request;
}

inline schema::RealmPresentationAccess unresolved(std::string vault, std::string item,
                                                  schema::RealmPermission permission = schema::RealmPermission::read) {
    schema::RealmPresentationAccess access;
    access.access = schema::RealmAccess{std::move(item), permission, std::move(vault)};
    return access;
}

inline schema::RealmPresentationAccess resolved(std::string vault, std::string item,
                                                std::optional<std::string> displayItem,
                                                std::optional<std::string> displayVault) {
    auto access = unresolved(std::move(vault), std::move(item));
    access.displayItem = std::move(displayItem);
    access.displayVault = std::move(displayVault);
    return access;
}

inline ReferenceCandidate candidate(std::string vaultID, std::string itemID, std::string title = "Title",
                                    std::string vaultName = "Vault") {
    return ReferenceCandidate{.vaultID = std::move(vaultID),
                              .vaultName = std::move(vaultName),
                              .itemID = std::move(itemID),
                              .itemTitle = std::move(title),
                              .fields = std::nullopt,
                              .tags = std::nullopt,
                              .templateID = std::nullopt};
}

// A ranking with scripted scores (by candidate id, 50 unless given) and field
// notes: candidates whose title contains the query, best score first, ties in
// the given order. Records the contexts it was asked with.
struct ScriptedRanking {
    std::map<std::string, std::int64_t> scores;
    std::set<std::string> withFieldNote;
    std::vector<std::string> contexts;
};

// The ranking client that answers from `ranking` (which must outlive it).
ReferenceRanking scriptedRanking(ScriptedRanking& ranking);

// Makes `ranking` the current ranking for its lifetime (approver_fixtures_test.cpp).
class RankingScope {
public:
    explicit RankingScope(ScriptedRanking& ranking);
    ~RankingScope();
    RankingScope(const RankingScope&) = delete;
    RankingScope& operator=(const RankingScope&) = delete;

private:
    struct Installed;
    std::unique_ptr<Installed> installed_;
};

}  // namespace velthor::app::approver::testing
