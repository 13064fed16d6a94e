#pragma once
// The promises of OnePasswordReplicaStorage as one value-parametrised
// GoogleTest suite. A storage's own test file includes this header once and
// instantiates the suite with a factory:
//
//   ReplicaStorageFactory factory{"InMemory", make, storedVault, emptyListMarked};
//   INSTANTIATE_TEST_SUITE_P(InMemory, ReplicaStorageConformance, ::testing::Values(factory));
//
// The factory receives the executor the suite drives (one io_context run on the
// test's thread until each operation has ended) and a wall clock fixed at
// kSuiteNow (seconds since 1970) for lastSyncedAt. Two hooks look under the
// interface, and every storage must give them: `storedVault` reads back what is
// kept for one vault (none when no vault row exists), and `emptyListMarked`
// tells whether the last vault list stored was empty.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vault/errors.hpp"
#include "core/vault/replica_item.hpp"
#include "core/vault/vault_sync.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/task.hpp"

namespace velthor::core::vault::testing {

inline constexpr std::int64_t kSuiteNow = 1'700'000'000;

struct ReplicaStorageFactory {
    std::string name;
    std::function<std::shared_ptr<OnePasswordReplicaStorage>(asio::any_io_executor, std::function<std::int64_t()>)>
        make;
    std::function<std::optional<StoredReplicaVault>(OnePasswordReplicaStorage&, const std::string& vault)> storedVault;
    std::function<bool(OnePasswordReplicaStorage&)> emptyListMarked;
};

inline std::ostream& operator<<(std::ostream& out, const ReplicaStorageFactory& factory) {
    return out << factory.name;
}

class ReplicaStorageConformance : public ::testing::TestWithParam<ReplicaStorageFactory> {
protected:
    void SetUp() override {
        storage = GetParam().make(context.get_executor(), [] { return kSuiteNow; });
    }

    template <class R>
    R run(asio::awaitable<R> operation) {
        auto task = platform::async::spawn(context.get_executor(), std::move(operation));
        while (!task.isFinished()) {
            context.restart();
            context.run();
        }
        return task.takeResult();
    }

    static std::string vaultID(char c) { return std::string(26, c); }
    static std::string itemID(int n) {
        std::string id(26, 'i');
        id[24] = static_cast<char>('0' + n / 10);
        id[25] = static_cast<char>('0' + n % 10);
        return id;
    }
    static schema::VaultSummary summary(char c, std::string name = "Team Vault") {
        return schema::VaultSummary{vaultID(c), std::move(name), std::string(26, 'z')};
    }
    static ReplicaItem item(int n, std::int64_t version = 1) {
        ReplicaItem out;
        out.id = itemID(n);
        out.names = {"Title " + std::to_string(n), "Name"};
        out.createdAt = "2024-01-02T03:04:05Z";
        out.details = NativeValue(NativeValue::Object{
            {"fields", NativeValue::Array{NativeValue(NativeValue::Object{{"id", "password"}, {"value", "s3cr/t"}})}}});
        out.overview = NativeValue(NativeValue::Object{{"title", "Title " + std::to_string(n)}});
        out.templateID = "001";
        out.version = version;
        return out;
    }
    static VaultDelta delta(std::int64_t contentVersion, bool complete, std::vector<ReplicaItem> items = {},
                            std::vector<std::string> deleted = {}) {
        return VaultDelta{contentVersion, complete, std::move(items), std::move(deleted)};
    }

    std::int64_t checkpoint(char vault) { return run(storage->checkpoint(vaultID(vault))); }
    // "ok", or the protocol::OnePasswordError case.
    std::string apply(VaultDelta page, schema::VaultSummary vault, std::int64_t expected) {
        try {
            run(storage->apply(std::move(page), std::move(vault), expected));
            return "ok";
        } catch (const protocol::OnePasswordError& error) {
            return rawName(error.code());
        }
    }
    std::string record(std::vector<schema::VaultSummary> vaults) {
        try {
            run(storage->replaceVaults(std::move(vaults)));
            return "ok";
        } catch (const protocol::OnePasswordError& error) {
            return rawName(error.code());
        }
    }
    std::optional<StoredReplicaVault> stored(char vault) { return GetParam().storedVault(*storage, vaultID(vault)); }

    struct KeepGate {
        platform::async::Continuation<void>* gate;
        void operator()(platform::async::Continuation<void> resume) const { *gate = std::move(resume); }
    };
    // Waits (ignoring its cancellation) until the gate opens, then applies.
    static asio::awaitable<void> applyAfterGate(std::shared_ptr<OnePasswordReplicaStorage> target,
                                                platform::async::Continuation<void>& gate, VaultDelta page) {
        const KeepGate keep{&gate};  // named: see the g++ 12 note in platform/async/task.hpp
        co_await platform::async::withContinuation<void>(keep);
        co_await target->apply(std::move(page), summary('a'), 0);
    }

    asio::io_context context;
    std::shared_ptr<OnePasswordReplicaStorage> storage;
};

TEST_P(ReplicaStorageConformance, CheckpointsStartAtZeroAndFollowEachAppliedPage) {
    EXPECT_EQ(checkpoint('a'), 0);
    EXPECT_FALSE(stored('a'));
    EXPECT_EQ(apply(delta(4, false, {item(1), item(2)}), summary('a', "Team Vault"), 0), "ok");
    EXPECT_EQ(checkpoint('a'), 4);
    auto first = stored('a');
    ASSERT_TRUE(first);
    EXPECT_EQ(first->summary, summary('a', "Team Vault"));
    EXPECT_EQ(first->name, "team vault");
    EXPECT_FALSE(first->lastSyncedAt);  // a new vault whose page is not complete
    EXPECT_EQ(first->items.size(), 2u);
    EXPECT_EQ(first->items.at(itemID(1)), item(1));  // kept whole

    EXPECT_EQ(apply(delta(9, true, {item(3)}), summary('a', "Renamed"), 4), "ok");
    EXPECT_EQ(checkpoint('a'), 9);
    const auto second = stored('a');
    EXPECT_EQ(second->lastSyncedAt, kSuiteNow);
    EXPECT_EQ(second->name, "renamed");
    EXPECT_EQ(second->items.size(), 3u);
    // A later incomplete page keeps the time of the last complete one; a
    // complete page at the same version is accepted.
    EXPECT_EQ(apply(delta(9, true), summary('a'), 9), "ok");
    EXPECT_EQ(apply(delta(11, false), summary('a'), 9), "ok");
    EXPECT_EQ(stored('a')->lastSyncedAt, kSuiteNow);
    EXPECT_EQ(checkpoint('b'), 0);  // other vaults are their own
}

TEST_P(ReplicaStorageConformance, ItemsReplaceTheirIdAndDeletionsRemove) {
    ASSERT_EQ(apply(delta(3, true, {item(1), item(2), item(3)}), summary('a'), 0), "ok");
    ASSERT_EQ(apply(delta(2, true, {item(1)}), summary('b'), 0), "ok");
    ReplicaItem changed = item(2, 7);
    changed.state = std::string(kArchivedState);
    changed.createdAt.reset();
    EXPECT_EQ(apply(delta(5, true, {changed, item(4)}, {itemID(1), itemID(9)}), summary('a'), 3), "ok");
    const auto vault = stored('a');
    ASSERT_TRUE(vault);
    std::vector<std::string> ids;
    for (const auto& [id, value] : vault->items) {
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{itemID(2), itemID(3), itemID(4)}));
    EXPECT_EQ(vault->items.at(itemID(2)), changed);
    EXPECT_EQ(stored('b')->items.size(), 1u);  // another vault's item of the same id stays
}

TEST_P(ReplicaStorageConformance, ApplyRefusesAndKeepsEverythingAsItWas) {
    ASSERT_EQ(apply(delta(5, true, {item(1)}), summary('a'), 0), "ok");
    struct Case {
        const char* name;
        VaultDelta page;
        char vault;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"stale checkpoint", delta(8, true, {item(2)}), 'a', 4},
        {"expected 0 on a stored vault", delta(8, true, {item(2)}), 'a', 0},
        {"expected above 0 on a new vault", delta(8, true, {item(2)}), 'b', 3},
        {"version below expected", delta(4, true, {item(2)}), 'a', 5},
        {"incomplete without progress", delta(5, false, {item(2)}), 'a', 5},
        {"one id twice", delta(8, true, {item(2), item(2, 3)}), 'a', 5},
        {"a deleted id twice", delta(8, true, {}, {itemID(1), itemID(1)}), 'a', 5},
        {"changed and deleted", delta(8, true, {item(2)}, {itemID(2)}), 'a', 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply(c.page, summary(c.vault, "Other"), c.expected), "invalidResponse") << c.name;
    }
    EXPECT_EQ(checkpoint('a'), 5);
    EXPECT_EQ(stored('a')->items.size(), 1u);
    EXPECT_EQ(stored('a')->name, "team vault");
    EXPECT_FALSE(stored('b'));
}

TEST_P(ReplicaStorageConformance, TheInventoryDropsUnlistedVaultsWithTheirItems) {
    ASSERT_EQ(apply(delta(1, true, {item(1)}), summary('a'), 0), "ok");
    ASSERT_EQ(apply(delta(1, true, {item(1)}), summary('b'), 0), "ok");
    ASSERT_EQ(apply(delta(1, true, {item(1)}), summary('c'), 0), "ok");
    EXPECT_FALSE(GetParam().emptyListMarked(*storage));

    // Two entries of one id: refused, nothing dropped, no marker.
    EXPECT_EQ(record({summary('a'), summary('a', "Again")}), "invalidResponse");
    EXPECT_TRUE(stored('b'));
    EXPECT_FALSE(GetParam().emptyListMarked(*storage));

    // Only ids count; a listed vault not stored yet is no matter. A list with
    // vaults sets no marker, even when none of them is stored.
    EXPECT_EQ(record({summary('c', "Another name"), summary('a'), summary('d')}), "ok");
    EXPECT_FALSE(GetParam().emptyListMarked(*storage));
    EXPECT_TRUE(stored('a'));
    EXPECT_FALSE(stored('b'));
    EXPECT_EQ(checkpoint('b'), 0);
    EXPECT_EQ(stored('c')->name, "team vault");
    EXPECT_FALSE(stored('d'));

    // A dropped vault starts again from 0.
    EXPECT_EQ(apply(delta(1, true), summary('b'), 1), "invalidResponse");
    EXPECT_EQ(apply(delta(1, true), summary('b'), 0), "ok");
    EXPECT_TRUE(stored('b')->items.empty());

    // An empty list drops everything and marks the storage empty; the next
    // list with vaults clears the marker though none of them is stored.
    EXPECT_EQ(record({}), "ok");
    EXPECT_FALSE(stored('a'));
    EXPECT_FALSE(stored('b'));
    EXPECT_FALSE(stored('c'));
    EXPECT_TRUE(GetParam().emptyListMarked(*storage));
    EXPECT_EQ(record({summary('e')}), "ok");
    EXPECT_FALSE(GetParam().emptyListMarked(*storage));
}

TEST_P(ReplicaStorageConformance, AnApplyOfACancelledTaskStoresNothing) {
    platform::async::Continuation<void> gate;
    auto task = platform::async::spawn(context.get_executor(),
                                       applyAfterGate(storage, gate, delta(2, true, {item(1), item(2)})));
    context.restart();
    context.poll();
    task.cancel();
    context.restart();
    context.poll();
    gate.resume();
    while (!task.isFinished()) {
        context.restart();
        context.run();
    }
    EXPECT_THROW(task.takeResult(), platform::async::TaskCancelled);
    EXPECT_FALSE(stored('a'));
    EXPECT_EQ(checkpoint('a'), 0);
}

TEST_P(ReplicaStorageConformance, VaultsAreWrittenConcurrently) {
    std::vector<platform::async::Task<void>> tasks;
    for (char vault : {'a', 'b', 'c', 'd'}) {
        std::vector<ReplicaItem> items;
        for (int n = 0; n < 20; ++n) {
            items.push_back(item(n));
        }
        tasks.push_back(platform::async::spawn(context.get_executor(),
                                               storage->apply(delta(20, true, std::move(items)), summary(vault), 0)));
    }
    for (auto& task : tasks) {
        while (!task.isFinished()) {
            context.restart();
            context.run();
        }
        task.takeResult();
    }
    for (char vault : {'a', 'b', 'c', 'd'}) {
        EXPECT_EQ(checkpoint(vault), 20);
        EXPECT_EQ(stored(vault)->items.size(), 20u);
    }
}

}  // namespace velthor::core::vault::testing
