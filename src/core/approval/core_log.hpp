#pragma once
// The core log ("core" category) and the failure sets the core's call sites document.

#include "platform/failure.hpp"
#include "platform/logger.hpp"
#include "realm_presentation/realm_log.hpp"

namespace velthor::core {

inline const platform::Logger& coreLog() {
    static const platform::Logger logger = [] {
        realm_presentation::describeRealmErrorCodes();
        return platform::Logger(platform::kLogCategoryCore);
    }();
    return logger;
}

using realm_presentation::RealmCheckErrors;
using realm_presentation::RealmServiceErrors;

}  // namespace velthor::core
