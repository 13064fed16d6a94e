#pragma once
// The core log ("core" category) and the failure sets the core's call sites document.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/logger.hpp"
#include "realm_presentation/realm_log.hpp"

namespace velthor::realm_presentation {

inline const platform::Logger& coreLog() {
    static const platform::Logger logger = [] {
        describeRealmErrorCodes();
        return platform::Logger(platform::kLogCategoryCore);
    }();
    return logger;
}

// The one report of a completion proof to the broker that the approval client
// and the requester start in the background. Its outcome changes nothing, so a
// failure ends here: a broker failure with a debug line, anything else logged
// at error level, both by type and code; the reporting task's own
// cancellation passes through.
inline boost::asio::awaitable<void> reportCompletionOnce(
    std::function<boost::asio::awaitable<void>(std::vector<std::uint8_t>)> report, std::vector<std::uint8_t> proof) {
    auto reporting = platform::recoverFromAsync<RealmServiceErrors>(coreLog(), "completion report",
                                                                    report(std::move(proof)));
    co_await std::move(reporting);
}

}  // namespace velthor::realm_presentation
