// The approver stand-in's "wait" command; see approver_push.hpp.
#include "fakes/approver/approver_push.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/base64.hpp"
#include "fakes/approver/approver_tool.hpp"
#include "platform/async/deadline.hpp"
#include "platform/async/errors.hpp"
#include "platform/failure.hpp"
#include "platform/ipc/client.hpp"
#include "platform/push_inbox.hpp"
#include "platform/runtime_dir.hpp"
#include "protocol/mac_core_identity.hpp"
#include "schema/failures.hpp"

namespace velthor::testing::approver {

namespace asio = boost::asio;

namespace {

std::string receiptText(const protocol::MacRealmRequestReceipt& receipt) {
    if (const auto* presented = std::get_if<protocol::request_receipt::Presented>(&receipt)) {
        return "presented " + pendingLine(presented->request);
    }
    if (std::holds_alternative<protocol::request_receipt::Finalized>(receipt)) {
        return "finalized";
    }
    return "unavailable";
}

asio::awaitable<void> awaitRegistered(app::clients::RealmAppIO io, base::Bytes token,
                                      app::process::CoreEventsConnect events) {
    const std::unique_ptr<app::process::CoreEventConnection> connection = co_await events();
    const app::clients::APNSEnvironmentClient environment = app::clients::APNSEnvironmentClient::production();
    co_await io.registerPush(std::move(token), environment);
    for (;;) {
        const protocol::RealmPushStatus status = co_await io.requestPushStatus();
        if (status == protocol::RealmPushStatus::registered) {
            co_return;
        }
        const std::optional<std::string> event = co_await connection->next();
        if (!event) {
            throw schema::RealmRequestError::unavailable();  // the core went away
        }
    }
}

}  // namespace

asio::awaitable<void> registerInbox(app::clients::RealmAppIO io, base::Bytes token,
                                    app::process::CoreEventsConnect events, platform::async::Clock& clock,
                                    platform::async::Clock::Duration limit) {
    const platform::async::Clock::TimePoint deadline = clock.now() + limit;
    auto work = awaitRegistered(std::move(io), std::move(token), std::move(events));
    co_await platform::async::withDeadline(clock, deadline, std::move(work));
}

namespace {

// The inbox of this user's runtime directory, registered with the core; says
// so on standard error.
asio::awaitable<std::unique_ptr<platform::PushInbox>> openRegisteredInbox(const app::clients::RealmAppIO& io) {
    const auto directory = platform::runtimeDirectory(platform::UserDirectories::fromProcess());
    auto executor = co_await asio::this_coro::executor;
    auto inbox = platform::PushInbox::open(executor, directory);
    base::Bytes token = inbox->token();
    co_await registerInbox(io, std::move(token), app::process::liveCoreEventsConnect(directory), *io.clock,
                           pushRegistrationLimit);
    std::cerr << "velthor-approver: waiting for a push at " << inbox->socketPath().string() << std::endl;
    co_return inbox;
}

// Has the core receive the request the push announces; the receipt's text.
asio::awaitable<std::string> handOver(const app::clients::RealmAppIO& io, const std::string& push) {
    const auto payload = nlohmann::json::parse(push);
    std::optional<base::Bytes> packet;
    std::optional<base::Bytes> id;
    if (payload.contains("realm_request") && payload["realm_request"].is_string()) {
        packet = base::decodeBase64URL(payload["realm_request"].get<std::string>());
    }
    if (payload.contains("realm_request_id") && payload["realm_request_id"].is_string()) {
        id = base::decodeBase64URL(payload["realm_request_id"].get<std::string>());
    }
    if (packet && packet->empty()) {
        packet.reset();  // an id-only push: the core fetches the packet
    }
    const protocol::MacRealmRequestReceipt receipt = co_await io.receive(std::move(packet), std::move(id));
    co_return receiptText(receipt);
}

// The text with each control character replaced by a space: one line whatever
// it holds.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return text;
}

// Why the core did not take a push's request, in a few words: its error reply
// by domain and code (the core's own failure, a full or read-only store among
// them), the call's own failure by its case, else the failure's type and case.
// Never a text: texts may carry request bytes.
std::string notTakenReason(const std::exception_ptr& failure) {
    if (const auto* refused = platform::failureAs<platform::ipc::RemoteError>(failure)) {
        return "the core answered with the error " + oneLine(refused->error().domain) + " code " +
               std::to_string(refused->error().code);
    }
    if (const auto* call = platform::failureAs<protocol::MacCoreIPCError>(failure)) {
        return protocol::errorText(call->code());  // no core, or no answer in time
    }
    return platform::describeFailure(failure);
}

}  // namespace

asio::awaitable<std::optional<std::string>> takePush(const app::clients::RealmAppIO& io, const std::string& push,
                                                     std::ostream& errors) {
    std::exception_ptr failure;
    try {
        co_return co_await handOver(io, push);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await platform::rethrowIfOwnCancellation(failure);
    errors << "velthor-approver: the core did not take the request of the " << pushSummary(push) << ": "
           << notTakenReason(failure) << std::endl;
    co_return std::nullopt;
}

std::string pushSummary(std::string_view push) {
    const auto payload = nlohmann::json::parse(push, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) {
        return "a push that is no JSON object (" + std::to_string(push.size()) + " bytes)";
    }
    const auto member = [&payload](const char* name) -> std::optional<std::string> {
        const auto found = payload.find(name);
        if (found == payload.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const std::optional<std::string> id = member("realm_request_id");
    const std::optional<std::string> packet = member("realm_request");
    std::string line = "push for request " + id.value_or("(none)");
    line += packet && !packet->empty() ? " with its packet (" + std::to_string(push.size()) + " bytes)"
                                       : " without its packet";
    return oneLine(std::move(line));  // whatever the id holds
}

asio::awaitable<int> waitForPush(const app::clients::RealmAppIO& io) {
    auto inbox = co_await openRegisteredInbox(io);
    const std::optional<std::string> push = co_await inbox->next();
    inbox->stop();
    co_await inbox->stopped();
    if (!push) {
        co_return 1;
    }
    std::cout << *push << std::endl;
    const std::optional<std::string> receipt = co_await takePush(io, *push, std::cerr);
    if (!receipt) {
        co_return 1;
    }
    std::cout << *receipt << std::endl;
    co_return 0;
}

asio::awaitable<int> takePushes(const app::clients::RealmAppIO& io) {
    auto inbox = co_await openRegisteredInbox(io);
    auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor, SIGINT, SIGTERM);
    platform::PushInbox* const listening = inbox.get();
    signals.async_wait([listening](const boost::system::error_code& error, int) {
        if (!error) {
            listening->stop();
        }
    });
    // The inbox stays open while a push is handed over: pushes arriving
    // meanwhile queue in it. A push the core does not take is lost, not the
    // next ones.
    while (const std::optional<std::string> push = co_await inbox->next()) {
        if (const std::optional<std::string> receipt = co_await takePush(io, *push, std::cerr)) {
            std::cout << pushSummary(*push) << ": " << *receipt << std::endl;
        }
    }
    boost::system::error_code ignored;
    signals.cancel(ignored);
    co_await inbox->stopped();
    co_return 0;
}

}  // namespace velthor::testing::approver
