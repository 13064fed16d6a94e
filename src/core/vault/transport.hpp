#pragma once
// The HTTPS exchange that sessions send through: one shared HTTP client that
// never follows a redirect (a 3xx is handed back as the reply) and keeps no
// cache, cookie or credential store. A reply body over 10 MiB ends the exchange
// as soon as the limit is crossed and fails with invalidResponse; the client's
// other failures (network, TLS, time-out, cancellation) pass unchanged.

#include <memory>

#include "core/vault/native_session.hpp"
#include "http/client.hpp"

namespace velthor::core::vault {

// Options for the client behind the transport: the 10 MiB body cap.
http::HTTPClientOptions nativeClientOptions();

NativeTransport httpTransport(std::shared_ptr<const http::HTTPClient> client);

// The transport the core host hands to every reader: httpTransport over one
// HTTP client per process (system trust, the options above), made on first use
// and kept until the process ends, so connections are shared by all sessions.
NativeTransport standardTransport();

}  // namespace velthor::core::vault
