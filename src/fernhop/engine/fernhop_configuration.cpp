/*
 * Settles one relay-map URL per process under a mutex: the setter may replace its choice until the
 * first read, which freezes it, and building a configuration with the default mapURL already
 * counts as that read.
 */
#include "fernhop/engine/fernhop_configuration.hpp"

#include <mutex>

namespace velthor::fernhop::engine {
namespace {

constexpr std::string_view kReservedMapURL = "https://relay-map.fernhop.invalid/derpmap";

struct DefaultMapURL {
    std::mutex mutex;
    std::optional<URL> chosen;  // set before first use
    std::optional<URL> value;   // fixed at first use
};

DefaultMapURL& defaultMapURL() {
    static DefaultMapURL state;
    return state;
}

}  // namespace

const URL& defaultRelayMapURL() {
    auto& state = defaultMapURL();
    std::lock_guard lock(state.mutex);
    if (!state.value) {
        state.value = state.chosen ? *state.chosen : *URL::parse(kReservedMapURL);
    }
    // The reference stays valid after unlocking, since value is never written again.
    return *state.value;
}

bool setDefaultRelayMapURL(const URL& url) {
    auto& state = defaultMapURL();
    std::lock_guard lock(state.mutex);
    if (state.value) return false;
    state.chosen = url;
    return true;
}

}  // namespace velthor::fernhop::engine
