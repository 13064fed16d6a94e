#pragma once
// The ranking client of the reference matching (kept apart from the value types
// so that their readers do not compile the dependency machinery).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "VelthorApp/approver/reference_matching.hpp"
#include "VelthorApp/store/dependencies.hpp"

namespace velthor::app {

// The ranking of a group's candidates against the matching context and the
// query, best first (key "referenceRanking"). The scorer is installed by the
// matching model; until then every value reports the unimplemented endpoint and
// ranks nothing.
struct ReferenceRanking {
    using Value = ReferenceRanking;
    static constexpr std::string_view name = "referenceRanking";
    using Search = std::vector<ReferenceSuggestion>(const ReferenceItemGroup& group,
                                                    const std::vector<ReferenceCandidate>& candidates,
                                                    const std::string& context, const std::string& query);

    std::function<Search> searchResults =
        unimplemented<Search>("ReferenceRanking.searchResults", std::vector<ReferenceSuggestion>{});

    static ReferenceRanking liveValue() { return {}; }
    static ReferenceRanking testValue() { return {}; }
};

}  // namespace velthor::app
