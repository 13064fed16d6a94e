#pragma once
// The six closures between the SSH core controller and the realm side. The
// controller calls them and never looks behind them; errors pass through
// unchanged. Each may be called from any task, concurrently with the others.
// liveSSHCoreAPI (realm_ssh.hpp) makes the value that the core host hands to
// the controller; tests give their own.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ssh/ssh_core_values.hpp"

namespace velthor::core::ssh {

namespace asio = boost::asio;

struct RealmSSHCoreAPI {
    // Whether this device is enrolled in a realm; may fail.
    std::function<asio::awaitable<bool>()> isEnrolled;
    // With a source: that key only; without: every SSH key the realm offers.
    // Never fails (an empty list instead).
    std::function<asio::awaitable<std::vector<SSHCoreIdentity>>(std::optional<RealmSSHSource>)> identities;
    // The SSH signature blob; may fail.
    std::function<asio::awaitable<Bytes>(Bytes publicKey, Bytes payload, std::uint32_t flags,
                                         std::optional<RealmSSHBinding> binding)>
        sign;
    // The source of one SSH key item (vault id, item id); may fail.
    std::function<asio::awaitable<RealmSSHSource>(std::string vault, std::string item)> resolveKey;
    // Drops every realm-side key lease; never fails.
    std::function<asio::awaitable<void>()> invalidate;
    // Drops the leases tied to one setup id; never fails.
    std::function<asio::awaitable<void>(std::string bindingID)> retireBinding;
};

}  // namespace velthor::core::ssh
