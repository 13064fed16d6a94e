// The harness of vault_access_harness.hpp; built into the test executable only.
#include "core/runtime/testing/vault_access_harness.hpp"

#include "identity/errors.hpp"

namespace velthor::core::runtime::testing {

// Expects a non-null error. Cancellation is tested first, and the std::exception handler stands
// last so that the named types are tried before it. Something thrown that is not a std::exception
// passes through to the caller.
std::string describeOutcome(const std::exception_ptr& error) {
    if (async::isCancellation(error)) {
        return "cancelled";
    }
    try {
        std::rethrow_exception(error);
    } catch (const protocol::OnePasswordError& failure) {
        return protocol::rawName(failure.code());
    } catch (const protocol::ServiceAccountTokenError& failure) {
        return rawName(failure.code());
    } catch (const http::HTTPError&) {
        return "http";
    } catch (const identity::RealmProtocolError& failure) {
        return std::string(identity::rawName(failure.code())) + "(protocol)";
    } catch (const std::exception&) {
        return "other";
    }
}

void VaultAccessHarness::Gate::release(std::exception_ptr failure) {
    // Cleared before anything resumes, so a step that reaches the gate again during the release
    // goes straight through unless the test sets hold anew.
    hold = false;
    while (!held.empty()) {
        // Taken off the queue before it is resumed, so whatever the resumed code does to the queue
        // cannot touch this entry.
        auto next = std::move(held.front());
        held.pop_front();
        if (failure) {
            next.resumeThrowing(failure);
        } else {
            next.resume();
        }
    }
}

// Reads hold once on entry. Setting hold to false by hand lets later steps through but leaves
// those already queued waiting; only release() resumes them.
asio::awaitable<void> VaultAccessHarness::Gate::pass(bool cancellable) {
    if (!hold) {
        co_return;
    }
    auto keep = [this](async::Continuation<void> resume) { held.push_back(std::move(resume)); };
    if (cancellable) {
        co_await async::withCancellableContinuation<void>(keep);
    } else {
        co_await async::withContinuation<void>(keep);
    }
}

async::Task<void> VaultAccessHarness::start(asio::awaitable<void> operation) {
    return async::spawn(loop.executor(), std::move(operation));
}

// Gates, injected failures, the token and the server list keep their values, so a test that
// changed them must set them back itself.
void VaultAccessHarness::reset() {
    tokenLoads = sourcesMade = refreshes = closes = didRefresh = 0;
    // A fixed clock makes the times recorded by the storage predictable.
    replica = std::make_shared<InMemoryVaultReplica>([] { return std::int64_t{1'700'000'000}; });
    auto loadToken = [this]() -> asio::awaitable<SecretBytes> {
        ++tokenLoads;
        co_await tokenGate.pass(true);
        // Failure and token are read after the gate, so a test can still change them while the
        // load is held.
        if (tokenFailure) {
            std::rethrow_exception(tokenFailure);
        }
        co_return SecretBytes(std::string_view(token));
    };
    auto makeSource = [this](const SecretBytes&) {
        if (makeFailure) {
            std::rethrow_exception(makeFailure);
        }
        // Counts only sources really made, whereas tokenLoads and refreshes count attempts when
        // they start.
        ++sourcesMade;
        VaultSource source = makeReplicaSource(nullptr, replica);
        source.refresh = [this]() -> asio::awaitable<void> {
            ++refreshes;
            co_await refreshGate.pass(false);
            if (refreshFailure) {
                std::rethrow_exception(refreshFailure);
            }
            // An empty server list leaves the replica untouched: earlier items stay, and a fresh
            // replica does not even get the vault.
            if (!server.empty()) {
                replica->put(vault, server);
            }
        };
        source.close = [this]() -> asio::awaitable<void> {
            co_await closeGate.pass(false);
            // Counted after the gate, so a held close does not show in closes until it is
            // released.
            ++closes;
        };
        // The capture takes a copy of the function being replaced before the assignment happens,
        // which lets the wrapper call the original once the gate opens.
        source.readItem = [this, read = source.readItem](std::string vault, std::string item) -> asio::awaitable<ReplicaItemRead> {
            co_await readGate.pass(false);
            co_return co_await read(std::move(vault), std::move(item));
        };
        source.displayScope = [this, display = source.displayScope](schema::RealmScope scope) -> asio::awaitable<schema::RealmScope> {
            co_await readGate.pass(false);
            co_return co_await display(std::move(scope));
        };
        source.candidates = [this]() -> asio::awaitable<std::vector<schema::RealmItemCandidate>> {
            co_await candidatesGate.pass(false);
            co_return co_await replica->candidates();
        };
        return source;
    };
    access = RealmVaultAccess::make(loop.executor(), {.loadToken = loadToken,
                                                      .makeSource = makeSource,
                                                      .didRefresh = [this] { ++didRefresh; }});
}

}  // namespace velthor::core::runtime::testing
