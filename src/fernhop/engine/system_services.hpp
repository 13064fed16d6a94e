#pragma once
// The services of the program's engines: the system clocks (wall clock for
// time stamps, continuous clock for sleeps and limits, uptime for the
// stacks) and the network transport over direct UDP and the DERP relay.

#include <memory>

#include "fernhop/engine/fernhop_configuration.hpp"
#include "fernhop/relay/derp_stream.hpp"

namespace velthor::fernhop::engine {

struct SystemServicesOptions {
    // Relay-map fetches and latency probes; null when every address and
    // configuration names its region.
    const http::HTTPClient* http = nullptr;
    // Trust anchors of the relays; null: the system's trust store.
    std::shared_ptr<const DERPTrust> relayTrust;
};

FernhopServices systemFernhopServices(boost::asio::any_io_executor executor, SystemServicesOptions options = {});

}  // namespace velthor::fernhop::engine
