#pragma once
// An approve or reject taken on the activity surface, on its way to the app's
// decision path. The surface names the request its action matched (or none,
// when the request is gone); a request that needs the app (an item choice, or
// several accesses) is opened for review instead of being decided here.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>

#include "schema/presentation.hpp"

namespace velthor::activity::RealmActivityDecision {

using Request = schema::RealmPresentationRequest;
using Review = std::function<boost::asio::awaitable<void>(const Request&)>;
using Decide = std::function<boost::asio::awaitable<void>(const Request&, bool approve)>;

// The matched request; none when the surface's request was already finalized
// (logged); fails with RealmRequestError(unavailable) when it was not.
std::optional<Request> resolve(const std::optional<Request>& matched, bool finalized);

// Fails with RealmDecisionFailure other (a decision already under way, or an
// approval of several accesses), itemAmbiguous after opening the review (an
// approval that needs an item choice), or as `decide` fails; an approval that
// `decide` refuses for an ambiguous or missing item opens the review first.
boost::asio::awaitable<void> perform(std::optional<Request> matched, bool finalized, bool approve, Review review,
                                     Decide decide);

}  // namespace velthor::activity::RealmActivityDecision
