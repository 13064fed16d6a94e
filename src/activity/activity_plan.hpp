#pragma once
// The plan for the activity surface: which running activities to end, which
// one to keep and with what content, what to start when nothing runs, and the
// next moment at which the plan can change by itself. Pure: every time comes
// in as an argument (whole seconds since 1970, except the surface's
// fractional stale date), nothing is read or written elsewhere, nothing fails.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "activity/activity_content.hpp"
#include "base/bytes.hpp"
#include "schema/presentation.hpp"

namespace velthor::activity {

struct RealmActivityPlan {
    using Tokens = std::map<std::string, base::Bytes>;  // activity id -> update token

    // One running activity as the surface reports it. `staleDate` is the
    // ceiling of `contentStaleDate`: both present or both absent.
    class Running {
    public:
        Running(RealmActivityContent content, std::string id, bool isStale, std::optional<std::int64_t> staleDate,
                std::optional<double> contentStaleDate);

        const RealmActivityContent& content() const noexcept { return content_; }
        const std::string& id() const noexcept { return id_; }
        bool isStale() const noexcept { return isStale_; }
        const std::optional<std::int64_t>& staleDate() const noexcept { return staleDate_; }
        const std::optional<double>& contentStaleDate() const noexcept { return contentStaleDate_; }

        // Fresh: not marked stale, and no stale date or one later than `now`.
        bool isFreshAt(std::int64_t now) const noexcept;
        // The content comes from the broker (a packet, or a retained count).
        bool isBrokerCounted() const noexcept;
        bool matches(const RealmActivityContent& content, const std::optional<double>& contentStaleDate) const;

        bool operator==(const Running&) const = default;

    private:
        RealmActivityContent content_;
        std::string id_;
        bool isStale_;
        std::optional<std::int64_t> staleDate_;
        std::optional<double> contentStaleDate_;
    };

    std::vector<Running> ending;
    std::optional<std::string> keptID;
    std::optional<RealmActivityContent> start;
    std::optional<base::Bytes> token;
    std::optional<RealmActivityContent> update;
    std::optional<Running> updating;
    std::optional<std::int64_t> updateStaleDate;
    std::optional<std::int64_t> expiry;

    std::vector<std::string> endingIDs() const;

    // The running-activity order: fresh first, then those with a token, then
    // those showing a summary, then the earlier summary expiry, then the id.
    static bool precedes(const Running& lhs, const Running& rhs, std::int64_t now, const Tokens& tokens);
    static std::vector<Running> ordered(std::vector<Running> running, const Tokens& tokens, std::int64_t now);

    // `running` sorted by `precedes`; `pending` unexpired, not finalized, one
    // per request, earliest expiry first; `finalized` request id texts.
    static RealmActivityPlan plan(const std::vector<Running>& running,
                                  const std::vector<schema::RealmPresentationRequest>& pending,
                                  const std::set<std::string>& finalized, const Tokens& tokens, std::int64_t now);

    bool operator==(const RealmActivityPlan&) const = default;
};

}  // namespace velthor::activity
