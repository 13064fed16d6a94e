#pragma once
// How the app's dependency clients send one request to the core: a function with
// the shape of MacCoreConnection::perform (request bytes, timeout, role) that
// answers the reply bytes. The live one is MacCoreConnection on this user's
// runtime directory, timed on the continuous clock; tests pass stand-ins.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>

#include "protocol/mac_core_identity.hpp"
#include "base/bytes.hpp"
#include "platform/async/clock.hpp"

namespace velthor::app::clients {

using base::Bytes;

using CorePerform = std::function<boost::asio::awaitable<Bytes>(
    Bytes request, std::optional<platform::async::Clock::Duration> timeout, protocol::MacCoreClientRole role)>;

CorePerform liveCorePerform();

}  // namespace velthor::app::clients
