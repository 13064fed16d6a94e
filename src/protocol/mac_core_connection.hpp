#pragma once
// The one client of the core: each call opens a fresh connection to the role's
// service, checks that the core answering is ours (same uid, a socket inside our
// private runtime directory), sends the handshake and checks its echo byte for
// byte, sends the request, checks the reply's size and closes the connection.
//
// What ends a call, whichever comes first, and what the caller gets:
// - the caller's cancellation: platform::async::TaskCancelled, whenever it comes
//   (an already cancelled caller opens nothing);
// - a request over 1,048,576 bytes: invalidRequest, nothing opened;
// - no core, a core that is not ours, or a connection lost or malformed: unavailable;
// - an echo that differs from the handshake: unauthorized;
// - the timeout, which covers connecting, the handshake and the request; without
//   one, 60 s for connecting and the handshake only, then no limit: deadline;
// - a reply over the role's limit (2,097,152 bytes for requester, 1,048,576 for
//   the others): invalidRequest;
// - an error reply in the enrollment domain with code 1 to 3: that
//   RealmEnrollmentFailureError; any other error reply: platform::ipc::RemoteError
//   with the domain and code as they arrived;
// - the reply.
// The connection is closed when the call ends, however it ends; the core then sees
// the end of the stream and cancels whatever it still runs for it. Nothing is
// logged and nothing survives the call.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "protocol/mac_core_identity.hpp"
#include "platform/async/clock.hpp"

namespace velthor::protocol {

namespace asio = boost::asio;

class MacCoreConnection {
public:
    static asio::awaitable<Bytes> perform(Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                                          MacCoreClientRole role, std::filesystem::path runtimeDirectory,
                                          platform::async::Clock& clock);

    // The same for command-line programs: runs the call to its end on a private
    // io_context on the calling thread, timed on the continuous clock.
    static Bytes performBlocking(Bytes request, std::optional<platform::async::Clock::Duration> timeout,
                                 MacCoreClientRole role, std::filesystem::path runtimeDirectory);
};

}  // namespace velthor::protocol
