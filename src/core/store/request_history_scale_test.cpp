// The request store with the request projection on top, at the size of a busy
// day: 5,000 stored rows (display records, requests in every state, rows past
// their retention, undecodable rows, cancellation lists). Each snapshot, each
// listing and each sweep must answer, and leave in the file, exactly what the
// rules give for the rows as they stand, computed here from the file's rows
// without the store or the projection: the same snapshot JSON, the same
// records in the same order, the same stored bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/approval/realm_approval_client.hpp"
#include "core/approval/realm_request_projection.hpp"
#include "core/approval/testing/approval_harness.hpp"
#include "core/store/realm_request_store.hpp"
#include "core/store/test_support.hpp"
#include "schema/json_codec.hpp"
#include "schema/presentation.hpp"

namespace velthor::core::store {
namespace {

using core::approval::Seconds;
using core::approval::storedRequestRetention;
using identity::VerifiedRealmRequest;
using schema::RealmPresentationAccess;
using schema::RealmRequestHistoryEntry;
using schema::RealmRequestHistoryStatus;
using schema::RealmStoredRequest;
using namespace testing;

constexpr Seconds T0 = identity::testing::testNow;

// One row of requestRows as the file holds it.
struct FileRow {
    std::int64_t rowid = 0;
    database::Bytes id;
    std::int64_t expiresAt = 0;
    database::Bytes payload;
    bool operator==(const FileRow&) const = default;
};
struct FileCancellation {
    database::Bytes id;
    std::string payload;
    bool operator==(const FileCancellation&) const = default;
};
struct FileState {
    std::vector<FileRow> rows;
    std::vector<FileCancellation> cancellations;
};

FileState fileState(RealmRequestStore& store) {
    return store.database()->read([](database::Connection& connection) {
        FileState out;
        database::Statement rows =
            connection.prepare("SELECT rowid, id, expiresAt, payload FROM requestRows ORDER BY rowid");
        while (rows.step()) {
            out.rows.push_back(FileRow{rows.requiredInt64(0), rows.requiredBlob(1), rows.requiredInt64(2),
                                       rows.requiredBlob(3)});
        }
        database::Statement lists = connection.prepare("SELECT id, payload FROM cancellationRows ORDER BY id");
        while (lists.step()) {
            out.cancellations.push_back(FileCancellation{lists.requiredBlob(0), lists.requiredText(1)});
        }
        return out;
    });
}

std::optional<RealmStoredRequest> decoded(const database::Bytes& payload) {
    try {
        return schema::decodeJsonText<RealmStoredRequest>(
            std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    } catch (const schema::JsonDecodingError&) {
        return std::nullopt;
    }
}

database::Bytes payloadOf(const RealmStoredRequest& record) {
    const std::string text = schema::encodeJsonText(record);
    return database::Bytes(text.begin(), text.end());
}

std::string jsonOf(const schema::RealmSnapshot& snapshot) { return schema::encodeJsonText(snapshot); }

std::string jsonOf(const std::vector<RealmStoredRequest>& records) {
    std::string out;
    for (const RealmStoredRequest& record : records) out += schema::encodeJsonText(record) + "\n";
    return out;
}

// What the file holds after the sweep at `now`, and the records it answers.
struct Swept {
    FileState file;
    std::vector<RealmStoredRequest> records;  // in table order
};

Swept sweptAt(const FileState& before, Seconds now) {
    Swept out;
    for (const FileRow& row : before.rows) {
        if (row.expiresAt <= now - storedRequestRetention) continue;
        std::optional<RealmStoredRequest> record = decoded(row.payload);
        if (!record) continue;
        out.file.rows.push_back(row);
        out.records.push_back(std::move(*record));
    }
    for (const FileCancellation& list : before.cancellations) {
        const schema::Json entries = schema::Json::parse(list.payload);
        const bool live = std::any_of(entries.begin(), entries.end(), [now](const schema::Json& entry) {
            return now < entry.at("expiresAt").get<std::int64_t>();
        });
        if (live) out.file.cancellations.push_back(list);
    }
    return out;
}

class RequestHistoryScaleTest : public ::testing::Test {
protected:
    static core::approval::RealmRequestProjection::DisplayAccess displayAccess() {
        return [](schema::RealmAccess access) -> asio::awaitable<RealmPresentationAccess> {
            RealmPresentationAccess shown;
            shown.access = access;
            shown.displayItem = "Item " + access.item;
            shown.displayVault = "Vault " + access.vault;
            co_return shown;
        };
    }
    static core::approval::RealmRequestProjection::DisplayScope displayScope() {
        return [](schema::RealmScope scope) -> asio::awaitable<std::optional<schema::RealmScope>> {
            scope.item = "Shown " + scope.item;
            co_return scope;
        };
    }
    core::approval::RealmRequestProjection projection() {
        return core::approval::RealmRequestProjection(realm.configuration(), store, displayAccess(), displayScope(),
                                                      [this] { return now; });
    }

    static database::Bytes rowID(std::uint32_t n) {
        database::Bytes out(core::approval::requestIDBytes, 0x5a);
        for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(28 + i)] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
        // Ids do not follow the order of the rows.
        out[0] = static_cast<std::uint8_t>((n * 37) % 251);
        return out;
    }

    // A request of the requester device under `id`, issued at `issuedAt`.
    VerifiedRealmRequest request(const database::Bytes& id, Seconds issuedAt, Seconds lifetime, bool ssh) {
        auto key = std::make_shared<identity::RealmReplyKey>();
        identity::RealmOperation operation = ssh ? core::approval::testing::ApproverRealm::sshSign(false)
                                                 : core::approval::testing::ApproverRealm::readAccess();
        const identity::RealmRequestInput input(realm.world.rootText, std::string(identity::testing::testOrigin), id,
                                                std::move(operation),
                                                ssh ? schema::RealmContext{} : identity::testing::accessContext(),
                                                key->publicKey(), "fh:reply.example:7000", issuedAt,
                                                issuedAt + lifetime);
        return identity::VelthorIdentity::createRealmRequest(realm.requester.credential, realm.requester.signer,
                                                             realm.world.rootKey, input);
    }
    static RealmStoredRequest stored(const VerifiedRealmRequest& request) {
        RealmStoredRequest out;
        out.token = request.token;
        out.digest = request.digest;
        out.expiresAt = request.expiresAt();
        out.publicationDigest = database::Bytes(32, 0x50);
        return out;
    }
    static RealmStoredRequest displayRecord(const database::Bytes& requestID, Seconds expiresAt,
                                            std::optional<Seconds> endedAt, std::string realmName, bool matching) {
        RealmRequestHistoryEntry entry;
        entry.request.requestID = requestID;
        entry.request.digest = database::Bytes(32, requestID[0]);
        entry.request.expiresAt = expiresAt;
        entry.request.realm = std::move(realmName);
        entry.request.operation = "access";
        entry.request.context.description = "Shown from its entry";
        entry.status = endedAt ? RealmRequestHistoryStatus::approved : RealmRequestHistoryStatus::expired;
        entry.endedAt = endedAt;
        RealmStoredRequest out;
        out.digest = matching ? entry.request.digest : database::Bytes(32, 0xee);
        out.expiresAt = expiresAt;
        out.displayHistory = entry;
        return out;
    }
    // Writes `record` under `id` as the store would (an upsert of its JSON),
    // at the next writeRows.
    void put(const RealmStoredRequest& record, const database::Bytes& id) {
        unwritten.push_back(FileRow{0, id, record.expiresAt, payloadOf(record)});
    }
    // A row whose payload does not decode.
    void putBroken(const database::Bytes& id) {
        static constexpr std::string_view broken = "{\"token\":";
        unwritten.push_back(FileRow{0, id, 0, database::Bytes(broken.begin(), broken.end())});
    }
    void writeRows() {
        store->database()->write([&](database::Connection& connection) {
            database::Statement upsert = connection.prepare(
                "INSERT INTO requestRows (id, expiresAt, payload) VALUES (?, ?, ?) "
                "ON CONFLICT(id) DO UPDATE SET expiresAt = excluded.expiresAt, payload = excluded.payload");
            for (const FileRow& row : unwritten) {
                upsert.reset();
                upsert.bindAll(row.id, row.expiresAt, std::span<const std::uint8_t>(row.payload)).run();
            }
        });
        unwritten.clear();
    }

    static schema::RealmPreparedDecision decision(schema::RealmDecision kind) {
        schema::RealmPreparedDecision out;
        out.decision = kind;
        out.reply = database::Bytes(48, 0x33);
        return out;
    }
    static schema::RealmRequestFinality finality(RealmRequestHistoryStatus status, std::optional<Seconds> endedAt,
                                                 bool resolved) {
        schema::RealmRequestFinality out;
        out.status = status;
        out.endedAt = endedAt;
        if (resolved) {
            out.resolvedAccess = std::vector<schema::RealmResolvedAccess>{
                {"item-uuid", schema::RealmPermission::read, "db-password", "Staging", "vault-uuid"}};
        }
        return out;
    }

    // `total` rows in every state; `tokens` of them carry a request token.
    void fill(std::uint32_t total, std::uint32_t tokenEvery) {
        for (std::uint32_t n = 0; n < total; ++n) {
            const database::Bytes id = rowID(n);
            if (n % tokenEvery != tokenEvery - 1) {
                // Display records, with ties of their history keys, a few of
                // another realm or another digest, some past their retention.
                const Seconds expiresAt = n % 100 == 0 ? T0 - storedRequestRetention - Seconds(n % 7)
                                                       : T0 - 1000 - Seconds(n % 700);
                const std::optional<Seconds> endedAt =
                    n % 3 == 0 ? std::nullopt : std::optional<Seconds>(expiresAt - 100 - Seconds(n % 97));
                put(displayRecord(id, expiresAt, endedAt, n % 50 == 1 ? "another realm" : realm.world.rootText,
                                  n % 77 != 2),
                    id);
                continue;
            }
            // Requests: pending, finalized in each way, and some that expire
            // between the snapshots.
            const std::uint32_t kind = (n / tokenEvery) % 6;
            const Seconds lifetime = std::array<Seconds, 6>{400, 500, 600, 150, 110, 700}[kind] + Seconds(n % 40);
            const VerifiedRealmRequest made = request(id, T0 - 100, lifetime, n % 11 == 0);
            RealmStoredRequest record = stored(made);
            switch (kind) {
                case 1:
                    record.finality = finality(RealmRequestHistoryStatus::approved, T0 - 10 - Seconds(n % 13), false);
                    record.decisionDelivery = schema::RealmDecisionDelivery::delivered;
                    break;
                case 2:
                    record.preparedDecision = decision(n % 2 == 0 ? schema::RealmDecision::approve
                                                                  : schema::RealmDecision::deny);
                    record.decisionDelivery = schema::RealmDecisionDelivery::accepted;
                    break;
                case 3:
                    record.finality = finality(RealmRequestHistoryStatus::resolved, T0 - 5, true);
                    break;
                case 5:
                    record.preparedDecision = decision(schema::RealmDecision::approve);
                    break;
                default:
                    break;
            }
            put(record, id);
            tokenRows.push_back(id);
        }
        // Rows that no longer decode, and cancellation lists that end at
        // different times.
        for (std::uint32_t n = 0; n < 5; ++n) putBroken(rowID(total + n));
        putBroken(rowID(7));
        writeRows();
        for (std::uint32_t n = 0; n < 40; ++n) {
            run(store->storeCancellation(database::Bytes(20, static_cast<std::uint8_t>(n)), rowID(n * 3),
                                         T0 + 5 + Seconds(n) * 10, T0 - 50));
        }
    }

    // The snapshot the rules give at `now` for the rows of `file` after the
    // sweep, and the file once its expired requests became display records.
    struct Expected {
        std::string snapshot;
        FileState file;
    };
    Expected expectedSnapshot(const FileState& before) {
        Swept swept = sweptAt(before, now);
        const auto configuration = realm.configuration();
        const auto shown = projection();
        std::vector<schema::RealmPresentationRequest> pending;
        std::vector<RealmRequestHistoryEntry> history;
        for (std::size_t index = 0; index < swept.records.size(); ++index) {
            const RealmStoredRequest& record = swept.records[index];
            if (record.displayHistory) {
                const RealmRequestHistoryEntry& entry = *record.displayHistory;
                if (entry.request.realm == configuration.realm && entry.request.digest == record.digest &&
                    entry.request.expiresAt == record.expiresAt && now >= record.expiresAt) {
                    history.push_back(entry);
                }
                continue;
            }
            if (record.expiresAt <= 0) continue;
            std::optional<VerifiedRealmRequest> request;
            try {
                request = identity::VelthorIdentity::verifyRealmRequest(
                    record.token, configuration.rootPublicKey, configuration.realm, configuration.origin,
                    std::min(record.expiresAt - 1, now));
            } catch (const std::exception&) {
                continue;
            }
            if (request->digest != record.digest || request->expiresAt() != record.expiresAt) continue;
            const auto confirmed = record.confirmedFinality();
            if (!confirmed && now < record.expiresAt) {
                pending.push_back(loop.run(shown.present(*request, record)));
                continue;
            }
            RealmRequestHistoryEntry entry =
                confirmed ? core::approval::historyEntry(*request, confirmed->status, confirmed->endedAt,
                                                         confirmed->resolvedAccess)
                          : core::approval::historyEntry(*request, RealmRequestHistoryStatus::expired,
                                                         record.expiresAt, std::nullopt);
            if (now >= record.expiresAt) {
                const auto replaced = core::approval::displayRecord(record, entry, now);
                EXPECT_TRUE(replaced);
                swept.file.rows[index].payload = payloadOf(*replaced);
            }
            history.push_back(std::move(entry));
        }
        core::approval::sortHistory(history, core::approval::RealmRequestProjection::historyLimit);
        schema::RealmSnapshot snapshot;
        snapshot.enabled = true;
        snapshot.realm = configuration.realm;
        snapshot.canApprove = true;
        snapshot.canRequest = true;
        snapshot.hasApproverToken = true;
        snapshot.requests = std::move(pending);
        snapshot.history = std::move(history);
        return Expected{jsonOf(snapshot), std::move(swept.file)};
    }

    // Takes a snapshot of `view` at the current time and checks it, the file
    // after it, the listing and the pending ids against the rules.
    void checkSnapshot(const core::approval::RealmRequestProjection& view, const std::string& step,
                       bool again = false) {
        SCOPED_TRACE(step);
        // A snapshot again with nothing changed answers what the last one
        // did and leaves the file as it was.
        const Expected expected = again ? last : expectedSnapshot(fileState(*store));
        const std::size_t decodedBefore = store->decodedPayloads();
        const std::size_t verifiedBefore = view.verified->fullVerifications();
        const schema::RealmSnapshot snapshot =
            loop.run(view.snapshot({identity::RealmRole::approver, identity::RealmRole::requester}, true));
        if (again) {
            // and without decoding a stored row or verifying a token again
            EXPECT_EQ(store->decodedPayloads(), decodedBefore);
            EXPECT_EQ(view.verified->fullVerifications(), verifiedBefore);
        }
        EXPECT_EQ(jsonOf(snapshot), expected.snapshot);
        shownHistory = snapshot.history.size();
        shownPending = snapshot.requests.size();
        const FileState after = fileState(*store);
        EXPECT_TRUE(after.rows == expected.file.rows) << "the stored rows differ from the rules' ("
                                                      << after.rows.size() << " rows, expected "
                                                      << expected.file.rows.size() << ")";
        EXPECT_TRUE(after.cancellations == expected.file.cancellations);
        last = expected;
        if (again) return;

        // The listing answers the swept rows in table order; the open
        // requests are those of the rows, in the same order.
        const Swept listed = sweptAt(after, now);
        EXPECT_EQ(jsonOf(run(store->storedRequests(now))), jsonOf(listed.records));
        std::vector<RealmStoredRequest> unexpired;
        std::vector<database::Bytes> open;
        for (std::size_t index = 0; index < listed.records.size(); ++index) {
            const RealmStoredRequest& record = listed.records[index];
            if (now < record.expiresAt) unexpired.push_back(record);
            if (core::approval::isPendingRequest(record, now)) open.push_back(listed.file.rows[index].id);
        }
        EXPECT_EQ(jsonOf(run(store->unexpiredRequests(now))), jsonOf(unexpired));
        EXPECT_EQ(run(store->pendingRequestIDs(now)), open);
        EXPECT_TRUE(fileState(*store).rows == listed.file.rows);
    }

    // Writes of every operation between two snapshots.
    void changeSome() {
        std::uint32_t finalized = 0;
        std::uint32_t prepared = 0;
        for (const database::Bytes& id : tokenRows) {
            const std::optional<RealmStoredRequest> record = run(store->storedRequest(id));
            if (!record || record->displayHistory || !core::approval::isPendingRequest(*record, now)) continue;
            if (!record->preparedDecision && prepared < 20) {
                run(store->savePreparedDecision(decision(schema::RealmDecision::deny), id, record->digest, now));
                ++prepared;
            } else if (record->preparedDecision && finalized < 30) {
                const auto status = record->preparedDecision->decision == schema::RealmDecision::approve
                                        ? RealmRequestHistoryStatus::approved
                                        : RealmRequestHistoryStatus::rejected;
                EXPECT_TRUE(run(store->finalizeRequest(finality(status, now, false), id, record->digest, now)));
                ++finalized;
            }
        }
        // New requests, some with the id of a row that expired.
        for (std::uint32_t n = 0; n < 30; ++n) {
            const database::Bytes id = n % 3 == 0 ? tokenRows[n] : rowID(90'000 + n);
            const VerifiedRealmRequest made = request(id, now - 5, 300 + Seconds(n), n % 4 == 0);
            run(store->admitRequest(stored(made), id, now));
        }
        store->corruptRequest(rowID(11));
        run(store->storeCancellation(database::Bytes(20, 0xcc), rowID(4), now + 1000, now));
    }

    platform::async::TestLoop loop;
    core::approval::testing::ApproverRealm realm;
    std::shared_ptr<RealmRequestStore> store = RealmRequestStore::open(freshDirectory("scale"), key(7));
    std::vector<database::Bytes> tokenRows;
    std::vector<FileRow> unwritten;
    Seconds now = T0;
    Expected last;
    std::size_t shownHistory = 0;
    std::size_t shownPending = 0;
};

TEST_F(RequestHistoryScaleTest, SnapshotsListingsAndSweepsOfFiveThousandRowsFollowTheRules) {
    fill(5000, 10);
    ASSERT_EQ(fileState(*store).rows.size(), 5005u);
    const auto view = projection();

    checkSnapshot(view, "first snapshot");
    EXPECT_EQ(shownHistory, core::approval::RealmRequestProjection::historyLimit);
    EXPECT_GT(shownPending, 200u);
    checkSnapshot(view, "the same again", true);
    // A copy of the projection shares what the first one verified.
    checkSnapshot(core::approval::RealmRequestProjection(view), "a copy of the projection", true);

    now = T0 + 120;  // some requests expired
    changeSome();
    checkSnapshot(view, "after writes and expiries");

    now = T0 + 900;  // every request expired
    changeSome();
    checkSnapshot(view, "every request expired, new ones admitted");

    now = T0 + storedRequestRetention - 1300;  // the oldest display records are purged
    checkSnapshot(view, "after a purge");
    checkSnapshot(view, "the same again after the purge", true);

    now = T0 + storedRequestRetention + 2000;  // everything is purged
    checkSnapshot(view, "everything purged");
}

// The history a snapshot shows when the first rows in the history's order are
// not shown (display records of another realm), and when requests are stored
// under ids other than those of their tokens (which order the lines shown):
// what the rules give for every row.
TEST_F(RequestHistoryScaleTest, HistoryBeyondTheFirstRowsAndUnderOtherIDsIsShownAsTheRulesSay) {
    for (std::uint32_t n = 0; n < 250; ++n) {
        put(displayRecord(rowID(n), T0 - 100 - Seconds(n), T0 - 200, "another realm", true), rowID(n));
    }
    const auto finalized = [&](std::uint32_t tokenID, std::uint32_t storedUnder) {
        RealmStoredRequest record = stored(request(rowID(tokenID), T0 - 100, 600, false));
        record.finality = finality(RealmRequestHistoryStatus::approved, T0 - 500, false);
        put(record, rowID(storedUnder));
    };
    for (std::uint32_t n = 0; n < 150; ++n) finalized(1000 + n, 1000 + n);
    writeRows();
    const auto view = projection();
    checkSnapshot(view, "the first rows are of another realm");
    EXPECT_EQ(shownHistory, core::approval::RealmRequestProjection::historyLimit);

    // Rows whose id is not their token's, with the same end as the others.
    for (std::uint32_t n = 0; n < 150; ++n) finalized(3000 + n, 2000 + 149 - n);
    writeRows();
    checkSnapshot(view, "rows under other ids");
    checkSnapshot(view, "the same again", true);
}

// A day of requests, each shown at the front of the history once: the
// snapshots' views of stored tokens are those the last snapshots asked for,
// not one per stored request.
TEST_F(RequestHistoryScaleTest, TheViewsOfStoredTokensAreThoseTheLastSnapshotsAskedFor) {
    const auto view = projection();
    const std::size_t bound = 2 * core::approval::RealmRequestProjection::historyLimit + 64;
    for (std::uint32_t batch = 0; batch < 22; ++batch) {
        for (std::uint32_t n = batch * 50; n < (batch + 1) * 50; ++n) {
            RealmStoredRequest record = stored(request(rowID(n), T0 - 100, 600, false));
            record.finality = finality(RealmRequestHistoryStatus::approved, T0 - 1000 + Seconds(batch), false);
            run(store->admitRequest(record, rowID(n), T0 - 100));
        }
        const auto snapshot = loop.run(view.snapshot({identity::RealmRole::approver}, true));
        EXPECT_EQ(snapshot.history.size(), std::min<std::size_t>((batch + 1) * 50, 100));
        EXPECT_LE(view.views->size(), bound) << "after " << (batch + 1) * 50 << " requests";
    }
}

// More unexpired requests than any table of verified tokens used to keep: a
// snapshot verifies the tokens of what it shows, each once, however many
// requests are stored.
TEST_F(RequestHistoryScaleTest, EveryStoredTokenIsVerifiedOnceAcrossSnapshots) {
    constexpr std::uint32_t requests = 1100;
    for (std::uint32_t n = 0; n < requests; ++n) {
        RealmStoredRequest record = stored(request(rowID(n), T0 - 100, 600, false));
        record.finality = finality(RealmRequestHistoryStatus::approved, T0 - Seconds(n % 50), false);
        run(store->admitRequest(record, rowID(n), T0 - 100));
    }
    const auto view = projection();
    const auto first = loop.run(view.snapshot({identity::RealmRole::approver}, true));
    const std::size_t shown = core::approval::RealmRequestProjection::historyLimit;
    EXPECT_EQ(view.verified->fullVerifications(), shown) << "a snapshot verified requests it does not show";
    now = T0 + 60;
    const auto second = loop.run(view.snapshot({identity::RealmRole::approver}, true));
    EXPECT_EQ(view.verified->fullVerifications(), shown) << "a snapshot verified stored tokens again";
    EXPECT_EQ(jsonOf(second), jsonOf(first));
    EXPECT_EQ(second.history.size(), core::approval::RealmRequestProjection::historyLimit);
}

}  // namespace
}  // namespace velthor::core::store
