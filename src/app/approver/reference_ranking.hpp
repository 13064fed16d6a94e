#pragma once
// The ranking client of the reference matching (kept apart from the value types
// so that their readers do not compile the dependency machinery).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/approver/reference_matching.hpp"
#include "app/store/dependencies.hpp"

namespace velthor::app::approver {

// The ranking of a group's candidates against the matching context and the
// query, best first (key "referenceRanking"). Live and test values are the
// matching model's own scorer (ReferenceItemGroup::suggestions), a pure
// function; a default-made value reports the unimplemented endpoint and ranks
// nothing, so tests can script the ranking instead.
struct ReferenceRanking {
    using Value = ReferenceRanking;
    static constexpr std::string_view name = "referenceRanking";
    using Search = std::vector<ReferenceSuggestion>(const ReferenceItemGroup& group,
                                                    const std::vector<ReferenceCandidate>& candidates,
                                                    const std::string& context, const std::string& query);

    std::function<Search> searchResults =
        store::unimplemented<Search>("ReferenceRanking.searchResults", std::vector<ReferenceSuggestion>{});

    static ReferenceRanking liveValue();
    static ReferenceRanking testValue() { return liveValue(); }
};

}  // namespace velthor::app::approver
