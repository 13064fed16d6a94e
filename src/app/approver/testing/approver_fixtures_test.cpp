// The scripted ranking of the approver tests, compiled once.
#include <algorithm>
#include <optional>

#include "app/approver/reference_ranking.hpp"
#include "app/approver/testing/approver_fixtures.hpp"

namespace velthor::app::approver::testing {

// The search function holds `script` by reference, so scores and notes changed after this call
// still affect later searches.
ReferenceRanking scriptedRanking(ScriptedRanking& script) {
    ReferenceRanking ranking;
    ranking.searchResults = [&script](const ReferenceItemGroup&, const std::vector<ReferenceCandidate>& candidates,
                                      const std::string& context, const std::string& query) {
        script.contexts.push_back(context);
        std::vector<ReferenceSuggestion> out;
        for (const auto& c : candidates) {
            // The match is case-sensitive, and an empty query matches every title.
            if (c.itemTitle.find(query) == std::string::npos) {
                continue;
            }
            const auto score = script.scores.contains(c.id()) ? script.scores.at(c.id()) : 50;
            std::optional<std::string> note;
            if (script.withFieldNote.contains(c.id())) {
                note = "Missing field: x";
            }
            out.push_back(ReferenceSuggestion{c, score, "Available item", note});
        }
        // Stability is what keeps ties in the given order: scores 50, 90, 50 come out as 90, then
        // the first 50, then the second.
        std::stable_sort(out.begin(), out.end(),
                         [](const ReferenceSuggestion& a, const ReferenceSuggestion& b) { return a.score > b.score; });
        return out;
    };
    return ranking;
}

struct RankingScope::Installed {
    explicit Installed(ScriptedRanking& script) : values(store::DependencyContext::test) {
        values.set<ReferenceRanking>(scriptedRanking(script));
        // The scope opens only once the ranking is in `values`. Being declared after `values`, it
        // is also destroyed before them.
        scope.emplace(values);
    }
    store::DependencyValues values;
    std::optional<store::DependencyScope> scope;
};

RankingScope::RankingScope(ScriptedRanking& ranking) : installed_(std::make_unique<Installed>(ranking)) {}
// Defined here, where Installed is complete, because the unique_ptr's deleter needs the full type.
RankingScope::~RankingScope() = default;

}  // namespace velthor::app::approver::testing
