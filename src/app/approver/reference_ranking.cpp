/*
 * Binds the ranking client's endpoint to ReferenceItemGroup::suggestions; the lambda captures
 * nothing, so a ranking depends only on the arguments of its call.
 */
#include "app/approver/reference_ranking.hpp"

namespace velthor::app::approver {

ReferenceRanking ReferenceRanking::liveValue() {
    ReferenceRanking ranking;
    ranking.searchResults = [](const ReferenceItemGroup& group, const std::vector<ReferenceCandidate>& candidates,
                               const std::string& context, const std::string& query) {
        return group.suggestions(candidates, context, query);
    };
    return ranking;
}

}  // namespace velthor::app::approver
