#pragma once
// One failure stage of the runtime's background work on the realm log
// ("stage=<word>"); the word is fixed text, never request or key material.

#include <string>
#include <string_view>

#include "realm-presentation/realm_log.hpp"

namespace velthor::runtime {

inline void logStage(std::string_view stage) {
    realm_presentation::realmLog().error(std::string("stage=") + std::string(stage));
}

}  // namespace velthor::runtime
