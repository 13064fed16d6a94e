#pragma once
// A stand-in core for the realm app client's tests: it listens on the real IPC
// sockets (in a private temporary runtime directory), admits every realm
// request as the core does (protocol::admitRealmRequest: decoding, domain, role
// gate), records it and answers it with `answer`. A request the core would not
// admit, or an `answer` that throws, reaches the client as the core's error. Its coroutines live in
// realm_app_stand_in_core_test.cpp, compiled once for the tests that use it.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/clients/realm_app_client.hpp"
#include "protocol/mac_core_listener.hpp"
#include "protocol/realm_request.hpp"
#include "platform/testing/drive_context.hpp"
#include "platform/testing/temp_directory.hpp"

namespace velthor::app::clients::realm_app_testing {

struct StandInCore {
    StandInCore();
    ~StandInCore();
    StandInCore(const StandInCore&) = delete;
    StandInCore& operator=(const StandInCore&) = delete;

    // The live IO over this core's sockets.
    RealmAppIO io();

    template <class F>
    auto drive(F body) {
        return platform::testing::driveUntilFinished(context, std::move(body));
    }

    // The operation names of the requests received so far.
    std::vector<std::string> operations() const;

    platform::testing::TempDirectory dir;
    boost::asio::io_context context;
    std::shared_ptr<platform::async::ContinuousClock> clock = std::make_shared<platform::async::ContinuousClock>();
    std::vector<protocol::MacRealmRequest> received;
    // Of io(): the timeout of each request sent, and the core starts awaited.
    std::vector<std::optional<platform::async::Clock::Duration>> timeouts;
    int starts = 0;
    std::function<Bytes(const protocol::MacRealmRequest&)> answer;
    std::unique_ptr<protocol::MacCoreListener> listener;
};

Bytes textBytes(std::string_view text);

}  // namespace velthor::app::clients::realm_app_testing
