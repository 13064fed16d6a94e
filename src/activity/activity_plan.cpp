/*
 * Works out what the activity surface should do next from the running activities, the pending
 * requests and the given time. Running settles an activity's stale date, precedes and ordered rank
 * the activities, and plan keeps the first one and ends the rest. plan takes the front without
 * sorting, so its input must already be in that order. After the branches decide what happens to
 * the kept activity, they share one calculation of the expiry and the token.
 */
#include "activity/activity_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "activity/text_order.hpp"
#include "base/base64.hpp"

namespace velthor::activity {

namespace {

using Running = RealmActivityPlan::Running;

// Whole seconds not earlier than the fractional time; saturated at the ends
// of the 64-bit range (a NaN counts as the earliest time: stale).
std::int64_t ceilingSeconds(double seconds) {
    if (std::isnan(seconds)) {
        return std::numeric_limits<std::int64_t>::min();
    }
    const double up = std::ceil(seconds);
    // The constant is 2^63, the first double above the 64-bit range. Casting it or anything larger
    // would be undefined, so both ends are clamped before the cast; 1000.2 simply becomes 1001.
    if (up >= 9.2233720368547758e18) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (up <= -9.2233720368547758e18) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(up);
}

std::int64_t summaryExpiry(const Running& running) {
    const auto& summary = running.content().summary;
    return summary ? summary->expiresAt : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

Running::Running(RealmActivityContent content, std::string id, bool isStale, std::optional<std::int64_t> staleDate,
                 std::optional<double> contentStaleDate)
    : content_(std::move(content)), id_(std::move(id)), isStale_(isStale) {
    // A given fractional date wins over the whole one: 5 with 1000.2 yields 1001. With only a
    // whole date, 1000 becomes 1000.0 and rounds back to 1000, so the two fields are set together
    // or not at all.
    if (!contentStaleDate && staleDate) {
        contentStaleDate = static_cast<double>(*staleDate);
    }
    contentStaleDate_ = contentStaleDate;
    if (contentStaleDate_) {
        staleDate_ = ceilingSeconds(*contentStaleDate_);
    }
}

bool Running::isFreshAt(std::int64_t now) const noexcept { return !isStale_ && (!staleDate_ || now < *staleDate_); }

bool Running::isBrokerCounted() const noexcept { return content_.packet.has_value() || content_.retainsBrokerCount; }

bool Running::matches(const RealmActivityContent& content, const std::optional<double>& contentStaleDate) const {
    return content == content_ && contentStaleDate == contentStaleDate_;
}

std::vector<std::string> RealmActivityPlan::endingIDs() const {
    std::vector<std::string> ids;
    ids.reserve(ending.size());
    for (const auto& running : ending) {
        ids.push_back(running.id());
    }
    return ids;
}

bool RealmActivityPlan::precedes(const Running& lhs, const Running& rhs, std::int64_t now, const Tokens& tokens) {
    if (const bool a = lhs.isFreshAt(now), b = rhs.isFreshAt(now); a != b) {
        return a;
    }
    if (const bool a = tokens.contains(lhs.id()), b = tokens.contains(rhs.id()); a != b) {
        return a;
    }
    if (const bool a = lhs.content().summary.has_value(), b = rhs.content().summary.has_value(); a != b) {
        return a;
    }
    // Two activities without a summary both get the maximum here, tie, and fall through to the id.
    if (const auto a = summaryExpiry(lhs), b = summaryExpiry(rhs); a != b) {
        return a < b;
    }
    return textOrderLess(lhs.id(), rhs.id());
}

std::vector<Running> RealmActivityPlan::ordered(std::vector<Running> running, const Tokens& tokens,
                                                std::int64_t now) {
    std::stable_sort(running.begin(), running.end(),
                     [&](const Running& a, const Running& b) { return precedes(a, b, now, tokens); });
    return running;
}

RealmActivityPlan RealmActivityPlan::plan(const std::vector<Running>& running,
                                          const std::vector<schema::RealmPresentationRequest>& pending,
                                          const std::set<std::string>& finalized, const Tokens& tokens,
                                          std::int64_t now) {
    RealmActivityPlan out;
    const RealmActivityContent fresh = RealmActivityContent::fromPendingRequests(pending);
    if (!pending.empty()) {
        out.expiry = pending.front().expiresAt;
    }
    if (running.empty()) {
        if (!pending.empty()) {
            out.start = fresh;
        }
        return out;
    }
    const Running& kept = running.front();
    out.ending.assign(running.begin() + 1, running.end());
    // Used only when nothing is pending. The kept activity goes behind the others in ending, and
    // keptID stays empty.
    const auto endKept = [&] {
        out.ending.push_back(kept);
        out.expiry.reset();
        return out;
    };
    std::optional<std::int64_t> staleCandidate;

    if (!kept.isFreshAt(now)) {
        if (pending.empty()) {
            return endKept();
        }
        out.keptID = kept.id();
        out.update = fresh;  // even when it equals the shown content
        out.updating = kept;
    } else {
        const auto& summary = kept.content().summary;
        const schema::RealmPresentationRequest* match = nullptr;
        if (summary) {
            for (const auto& request : pending) {
                // Id and digest must both agree, so a request with the same id but another digest
                // is not a match.
                if (base::encodeBase64URL(request.requestID) == summary->requestID &&
                    base::encodeBase64URL(request.digest) == summary->requestDigest) {
                    match = &request;
                    break;
                }
            }
        }
        const auto pendingCount = static_cast<std::int64_t>(pending.size());
        if (match != nullptr) {
            // A broker count above the local one is held: showing 5 with 2 pending stays at 5 and
            // sets the retain flag, so the next plan still treats it as broker-counted. With 5
            // pending, 5 < 5 fails and the local count takes over.
            const bool raise = kept.isBrokerCounted() && pendingCount < kept.content().pendingCount;
            const RealmActivityContent matched{std::nullopt, raise ? kept.content().pendingCount : pendingCount,
                                               RealmActivitySummary::make(*match, true), raise};
            out.keptID = kept.id();
            // The matched content has no packet, so an activity still carrying one is updated even
            // when its summary and count agree.
            if (!(matched == kept.content())) {
                out.update = matched;
                out.updating = kept;
                out.updateStaleDate = kept.staleDate();
            }
            staleCandidate = kept.staleDate();
        } else if (summary && !finalized.contains(summary->requestID) && now < summary->expiresAt) {
            out.keptID = kept.id();  // its request is still live: kept unchanged
            staleCandidate = kept.staleDate();
        } else {
            // The summary is missing, finalized or expired here, so the activity is reused only if
            // something is pending.
            if (pending.empty()) {
                return endKept();
            }
            out.keptID = kept.id();
            if (fresh == kept.content()) {
                staleCandidate = kept.staleDate();
            } else {
                out.update = fresh;
                out.updating = kept;
            }
        }
    }

    // The earliest future moment at which this plan can change by itself.
    const RealmActivityContent& shown = out.update ? *out.update : kept.content();
    std::vector<std::int64_t> candidates;
    if (!pending.empty()) candidates.push_back(pending.front().expiresAt);
    if (staleCandidate) candidates.push_back(*staleCandidate);
    if (shown.summary) candidates.push_back(shown.summary->expiresAt);
    // Drops the provisional value taken from the first pending request, which may be past or not
    // the earliest. With now at 1000 and candidates 1100, 1050 and 1100 the result is 1050; a
    // candidate equal to now is skipped.
    out.expiry.reset();
    for (const std::int64_t candidate : candidates) {
        if (candidate > now && (!out.expiry || candidate < *out.expiry)) {
            out.expiry = candidate;
        }
    }
    // keptID is set on every path that gets this far, so it can be dereferenced.
    if (const auto token = tokens.find(*out.keptID); token != tokens.end()) {
        out.token = token->second;
    }
    return out;
}

}  // namespace velthor::activity
