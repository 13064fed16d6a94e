#pragma once
// The failures a request to the core documents (the connection's own and the
// core's error reply), and the log ("realm" category) where a call that falls
// back on failure writes them.

#include "protocol/mac_core_identity.hpp"
#include "platform/failure.hpp"
#include "platform/ipc/client.hpp"
#include "platform/logger.hpp"

namespace velthor::app::clients {

using CoreCallErrors = platform::OneOf<protocol::MacCoreIPCError, platform::ipc::RemoteError>;

inline const platform::Logger& coreCallLog() {
    static const platform::Logger logger = [] {
        platform::describeCodesOf<protocol::MacCoreIPCError>();
        return platform::Logger(platform::kLogCategoryRealm);
    }();
    return logger;
}

}  // namespace velthor::app::clients
