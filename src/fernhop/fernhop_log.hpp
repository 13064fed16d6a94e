#pragma once
// The Fernhop log ("fernhop" category): failures of the transport's own
// background steps, by type and code only (never packet or key bytes).

#include "platform/logger.hpp"

namespace velthor::fernhop {

inline const platform::Logger& fernhopLog() {
    static const platform::Logger logger("fernhop");
    return logger;
}

}  // namespace velthor::fernhop
