#pragma once
// An in-memory realm session for the SSH core's tests and benchmark: vault
// reads from a table, the listed SSH keys from a list, and a requester whose
// requests either get an answer from `answer` at once or park until the test
// answers them. It counts what it was asked.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/vault/errors.hpp"
#include "core/ssh/realm_ssh.hpp"
#include "core/ssh/ssh_core_controller.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/continuation.hpp"

namespace velthor::core::ssh::testing {

// A verified response of the given outcome and result; everything else empty.
inline identity::VerifiedRealmResponse sshResponse(identity::RealmOutcome outcome, identity::RealmResultKind kind,
                                                   base::ByteView result,
                                                   std::optional<identity::Seconds> reuseUntil) {
    return identity::VerifiedRealmResponse{
        .authority = {},
        .decidedAt = 0,
        .outcome = outcome,
        .resolved = std::nullopt,
        .resolvedScope = std::nullopt,
        .resultKind = kind,
        .result = base::SecretBytes(result),
        .reuseUntil = reuseUntil,
        .expiresAt = 0,
        .cleanupProof = std::nullopt,
        .completion = identity::RealmCancellation({}, {}, 0, {}),
    };
}

class InMemoryRealmSSHSession final : public RealmSSHSession {
public:
    struct Request {
        identity::RealmOperation operation;
        identity::RealmContext context;
        std::optional<identity::RealmScope> expectedScope;
    };
    using Answer = std::function<identity::VerifiedRealmResponse(const identity::RealmOperation&)>;

    // Items by the (vault, item) texts a read names; a missing entry reads as
    // OnePasswordError(notFound).
    std::map<std::pair<std::string, std::string>, RealmSSHItemRead> items;
    std::vector<ReplicaSSHKey> keys;
    Answer answer;  // empty: requests park in `parked`
    std::vector<platform::async::Continuation<identity::VerifiedRealmResponse>> parked;
    std::vector<Request> requests;
    std::size_t reads = 0;

    asio::awaitable<RealmSSHItemRead> readItemOnce(std::string vault, std::string item) override {
        ++reads;
        const auto found = items.find({vault, item});
        if (found == items.end()) {
            protocol::fail(protocol::OnePasswordErrorCode::notFound);
        }
        co_return found->second;
    }
    asio::awaitable<RealmSSHItemRead> readItem(std::string vault, std::string item) override {
        return readItemOnce(std::move(vault), std::move(item));
    }
    asio::awaitable<std::vector<ReplicaSSHKey>> sshKeys() override { co_return keys; }
    asio::awaitable<identity::VerifiedRealmResponse> request(identity::RealmOperation operation,
                                                             identity::RealmContext context,
                                                             std::optional<identity::RealmScope> expectedScope) override {
        requests.push_back(Request{.operation = operation, .context = context, .expectedScope = expectedScope});
        if (answer) {
            co_return answer(operation);
        }
        auto park = [this](platform::async::Continuation<identity::VerifiedRealmResponse> waiter) {
            parked.push_back(std::move(waiter));
        };
        co_return co_await platform::async::withContinuation<identity::VerifiedRealmResponse>(std::move(park));
    }
};

// The whole core path over one in-memory session: the realm side with the
// archive's native functions and an enabled controller over its live closures.
struct SigningCore {
    std::shared_ptr<RealmSSHRuntime> runtime;
    std::shared_ptr<MacSSHCoreController> controller;
};

inline SigningCore makeSigningCore(const asio::any_io_executor& executor, platform::async::Clock& clock,
                                   std::shared_ptr<RealmSSHSession> session, double wallSeconds) {
    auto native = std::make_shared<RealmNativeCryptoProvider>();
    native->install(cryptoBridgeFunctions());
    auto runtime = RealmSSHRuntime::make(
        executor, {.monotonicClock = clock,
                   .wallSeconds = [wallSeconds] { return wallSeconds; },
                   .session = [session]() -> asio::awaitable<std::shared_ptr<RealmSSHSession>> { co_return session; },
                   .isEnrolled = []() -> asio::awaitable<bool> { co_return true; },
                   .native = native});
    auto controller = MacSSHCoreController::make(executor, {.configuration = {.enabled = true},
                                                            .socketPath = "/agent.sock",
                                                            .realm = liveSSHCoreAPI(runtime),
                                                            .now = [] { return 0.0; },
                                                            .save = [](const SSHCoreConfiguration&) {},
                                                            .monotonicClock = clock,
                                                            .setupSocketDirectory = "/run/velthor/keyporter",
                                                            .configPath = "/config"});
    return SigningCore{.runtime = std::move(runtime), .controller = std::move(controller)};
}

}  // namespace velthor::core::ssh::testing
