#pragma once
// Test harness of the realm vault access: a RealmVaultAccess on a TestLoop
// whose token load, source refresh, source close and candidate listing can be
// held until the test releases them, over the in-memory vault replica. The
// "server" is a list of items that each refresh copies into the replica.

#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vault/errors.hpp"
#include "core/runtime/realm_vault_access.hpp"
#include "core/runtime/service_account_token.hpp"
#include "core/runtime/testing/in_memory_vault_replica.hpp"
#include "http/types.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::core::runtime::testing {

namespace async = platform::async;

inline std::string identifier(char c) {
    return std::string(26, c);
}

inline core::vault::ReplicaItem replicaItem(char id, std::vector<std::string> names,
                                            std::string detailsJSON = R"({"password":"pw"})") {
    core::vault::ReplicaItem item;
    item.id = identifier(id);
    item.names = std::move(names);
    item.details = core::vault::readNativeValue(detailsJSON);
    item.overview = core::vault::readNativeValue("{}");
    item.templateID = "001";
    item.version = 1;
    return item;
}

// How an operation ended: "ok", "waiting", "cancelled", a OnePasswordError or
// ServiceAccountTokenError case name, "http", "invalidToken(protocol)" or "other".
std::string describeOutcome(const std::exception_ptr& error);

class VaultAccessHarness : public ::testing::Test {
protected:
    VaultAccessHarness() { reset(); }
    // A fresh replica and vault access; every counter back to zero.
    void reset();

    // A held step: resumed by release().
    struct Gate {
        bool hold = false;
        std::deque<async::Continuation<void>> held;
        void release(std::exception_ptr failure = nullptr);
        asio::awaitable<void> pass(bool cancellable);
    };

    // A started operation with a result: a task of its own kind, so that each
    // result type costs one small coroutine (keep) rather than a task type.
    template <class T>
    struct Started {
        async::Task<void> task;
        std::shared_ptr<std::optional<T>> result;

        bool isFinished() const { return task.isFinished(); }
        void cancel() const noexcept { task.cancel(); }
        T takeResult() const {
            task.takeResult();  // the operation's failure
            return std::move(**result);
        }
    };
    template <class T>
    static asio::awaitable<void> keep(asio::awaitable<T> operation, std::shared_ptr<std::optional<T>> into) {
        into->emplace(co_await std::move(operation));
    }

    async::Task<void> start(asio::awaitable<void> operation);
    template <class T>
    Started<T> start(asio::awaitable<T> operation) {
        auto into = std::make_shared<std::optional<T>>();
        return Started<T>{start(keep(std::move(operation), into)), into};
    }
    // "ok" (the result then in `out` when given), "waiting", or describeOutcome.
    template <class Operation>
    std::string outcome(Operation& task) {
        loop.runUntilIdle();
        if (!task.isFinished()) {
            return "waiting";
        }
        try {
            task.takeResult();
            return "ok";
        } catch (...) {
            return describeOutcome(std::current_exception());
        }
    }
    template <class T>
    std::string outcome(Started<T>& task, T& out) {
        loop.runUntilIdle();
        if (!task.isFinished()) {
            return "waiting";
        }
        try {
            out = task.takeResult();
            return "ok";
        } catch (...) {
            return describeOutcome(std::current_exception());
        }
    }
    template <class T>
    T value(asio::awaitable<T> operation) {
        auto task = start(std::move(operation));
        loop.runUntilIdle();
        EXPECT_TRUE(task.isFinished());
        return task.takeResult();
    }
    RealmVaultAccess::Connection connect() { return value(access->connect()); }
    std::size_t retired() { return value(access->retiredCount()); }

    async::TestLoop loop;
    std::string token = "ops_first";
    std::exception_ptr tokenFailure;
    std::exception_ptr makeFailure;
    std::exception_ptr refreshFailure;
    Gate tokenGate;
    Gate refreshGate;  // not cancellable: a cancelled refresh ends only when released
    Gate closeGate;
    Gate candidatesGate;
    Gate readGate;  // the source's item reads and scope displays
    int tokenLoads = 0;
    int sourcesMade = 0;
    int refreshes = 0;
    int closes = 0;
    int didRefresh = 0;
    std::vector<core::vault::ReplicaItem> server;  // what a refresh brings into the replica
    schema::VaultSummary vault{identifier('v'), "Personal", std::nullopt};
    std::shared_ptr<InMemoryVaultReplica> replica;
    std::shared_ptr<RealmVaultAccess> access;
};

}  // namespace velthor::core::runtime::testing
