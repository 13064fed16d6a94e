#include "realm_presentation/notification_catch_up.hpp"

#include <gtest/gtest.h>

#include <map>

#include "identity/errors.hpp"
#include "platform/async/test_loop.hpp"
#include "base/base64.hpp"

namespace velthor::realm_presentation {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using identity::RealmCancellation;
using identity::RealmCredential;
using identity::RealmOperation;
using identity::RealmRequestInput;
using identity::RealmRight;
using identity::RealmRole;
using identity::VerifiedRealmRequest;

constexpr std::int64_t kNow = 1'700'000'000;

const RealmCredential kApprover{"realm", Bytes(33, 2), {RealmRole::approver}, 1, {RealmRight("read", {"*", "*", "*"})}};

// An id must be 32 bytes to be accepted by the catch-up. The same tag gives the same id
// everywhere, which ties requests, records and map entries together.
Bytes idOf(std::uint8_t tag) {
    return Bytes(32, tag);
}

// Tag 1 gives an id of 32 bytes of 1 and a last field of 32 bytes of 101, so requests with
// different tags differ in both, while two calls with the same tag and expiry agree.
VerifiedRealmRequest requestFor(std::uint8_t tag, std::int64_t expiresAt = kNow + 600) {
    const auto operation = RealmOperation::access({schema::RealmAccess{"item", schema::RealmPermission::read, "vault"}});
    RealmRequestInput input("realm", "https://broker.example", idOf(tag), operation, schema::RealmContext{},
                            Bytes(65, 4), "fh1", kNow - 10, expiresAt);
    return VerifiedRealmRequest{input, Bytes{tag}, RealmCredential{}, Bytes(32, static_cast<std::uint8_t>(tag + 100))};
}

// Zero stands for the request's own expiry. Passing another time gives a cancellation with the
// right id and digest that differs from the request in its expiry alone.
RealmCancellation cancellationOf(const VerifiedRealmRequest& request, std::int64_t expiresAt = 0) {
    return RealmCancellation(request.input.requestID, request.digest,
                             expiresAt == 0 ? request.input.expiresAt : expiresAt, kApprover);
}

// An absent result counts as different. The approver is left out of the comparison.
bool sameCancellation(const std::optional<RealmCancellation>& found, const RealmCancellation& expected) {
    return found && found->requestID() == expected.requestID() && found->requestDigest() == expected.requestDigest() &&
           found->expiresAt() == expected.expiresAt();
}

// Completion and request packets are opaque bytes mapped to what they open to.
class CatchUpTest : public ::testing::Test {
protected:
    // The functions capture the fixture and read its maps at each call, so a test may change the
    // maps after creating the subject, but the subject must not outlive the fixture.
    RealmNotificationCatchUp catchUp() {
        return RealmNotificationCatchUp(
            [this](const Bytes& packet) {
                const auto found = completions.find(packet);
                if (found == completions.end()) {
                    // A packet without an entry throws, which is how a test gets a packet that
                    // does not open: it simply leaves the bytes out of the map.
                    throw identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken);
                }
                return found->second;
            },
            [this](Bytes requestID) -> asio::awaitable<std::optional<Bytes>> {
                // Recorded before any waiting, so the list shows a request as soon as it is made,
                // even if it is never answered.
                fetched.push_back(requestID);
                if (holdFetches) {
                    // Parks the fetch until the test resumes it. The continuation is stored by
                    // request id, so tests that hold fetches use a different id for each record; a
                    // second fetch of the same id would replace the first continuation.
                    co_await async::withContinuation<void>(
                        [&](async::Continuation<void> resume) { held[requestID] = resume; });
                }
                const auto found = broker.find(requestID);
                co_return found == broker.end() ? std::nullopt : std::optional<Bytes>(found->second);
            });
    }

    RealmNotificationCatchUp::OpenRequest openRequest() {
        return [this](const Bytes& packet) {
            const auto found = requests.find(packet);
            if (found == requests.end()) {
                throw identity::RealmProtocolError(identity::RealmProtocolErrorCode::invalidToken);
            }
            return found->second;
        };
    }

    // For operations that can finish without help. Tests that must cancel or resume something
    // midway spawn a task and step the loop instead.
    template <class T>
    T run(asio::awaitable<T> operation) {
        return loop.run(std::move(operation));
    }

    async::TestLoop loop;
    std::map<Bytes, RealmCancellation> completions;  // completion packet -> cancellation
    std::map<Bytes, VerifiedRealmRequest> requests;   // request packet -> request
    std::map<Bytes, Bytes> broker;                    // request id -> completion packet
    std::vector<Bytes> fetched;
    bool holdFetches = false;
    std::map<Bytes, async::Continuation<void>> held;
};

// The first packet does not open and the second cancels request 2, so both kinds of failure have
// to be skipped before the third decides. The broker map is empty and no fetch may be recorded.
TEST_F(CatchUpTest, FirstMatchingSavedPacketDecidesWithoutFetching) {
    const auto request = requestFor(1);
    completions.emplace(Bytes{0xA0}, cancellationOf(requestFor(2)));
    completions.emplace(Bytes{0xA1}, cancellationOf(request));
    const auto subject = catchUp();
    const auto found = run(subject.cancellation(request, {Bytes{0xFF}, Bytes{0xA0}, Bytes{0xA1}}));
    EXPECT_TRUE(sameCancellation(found, cancellationOf(request)));
    EXPECT_TRUE(fetched.empty());
}

TEST_F(CatchUpTest, SkippedSavedPacketsLeadToTheBroker) {
    const auto request = requestFor(1);
    // Id and digest are right and only the expiry is one second late, which shows that a differing
    // expiry alone is enough to refuse a cancellation.
    completions.emplace(Bytes{0xA0}, cancellationOf(request, request.input.expiresAt + 1));
    completions.emplace(Bytes{0xB0}, cancellationOf(request));
    broker.emplace(idOf(1), Bytes{0xB0});
    const auto subject = catchUp();
    EXPECT_TRUE(sameCancellation(run(subject.cancellation(request, {Bytes{0xA0}})), cancellationOf(request)));
    // Checked before the calls below, since each of them adds another fetch to the list.
    EXPECT_EQ(fetched, std::vector<Bytes>{idOf(1)});

    broker[idOf(1)] = Bytes{0xA0};  // opens, but for another expiry
    EXPECT_EQ(run(subject.cancellation(request, {})), std::nullopt);
    broker[idOf(1)] = Bytes{0xEE};  // does not open
    EXPECT_EQ(run(subject.cancellation(request, {})), std::nullopt);
    broker.clear();
    EXPECT_EQ(run(subject.cancellation(request, {})), std::nullopt);
}

// The broker holds a completion that opens and matches, so a result would be found if the
// cancelled task still fetched.
TEST_F(CatchUpTest, CancelledCallerDoesNotFetch) {
    broker.emplace(idOf(1), Bytes{0xB0});
    completions.emplace(Bytes{0xB0}, cancellationOf(requestFor(1)));
    const auto subject = catchUp();
    async::Continuation<void> gate;
    auto task = async::spawn(loop.executor(), [&]() -> asio::awaitable<std::optional<RealmCancellation>> {
        co_await async::withContinuation<void>([&](async::Continuation<void> resume) { gate = resume; });
        std::vector<Bytes> noSavedPackets;
        co_return co_await subject.cancellation(requestFor(1), std::move(noSavedPackets));
    });
    // Lets the task reach the gate first; until then the gate holds no continuation that could be
    // resumed.
    loop.runUntilIdle();
    task.cancel();  // lands while the task waits at the gate, which ignores it
    gate.resume();
    loop.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // A cancelled caller gets an absent result here, not an exception, unlike obsolete(), which
    // ends with the cancellation.
    EXPECT_EQ(task.result(), std::nullopt);
    EXPECT_TRUE(fetched.empty());
}

TEST_F(CatchUpTest, ObsoleteRecords) {
    auto record = [](std::string identifier, std::optional<std::string> requestID) {
        RealmNotificationRecord out;
        out.identifier = std::move(identifier);
        out.requestID = std::move(requestID);
        return out;
    };
    const auto text = [](std::uint8_t tag) { return base::encodeBase64URL(idOf(tag)); };

    // Request 3 has a valid completion and is shared by three records below, which differ only in
    // how, or whether, its packet can be reached.
    const auto finished = requestFor(3);
    requests.emplace(Bytes{0xC3}, finished);
    completions.emplace(Bytes{0xD3}, cancellationOf(finished));
    broker.emplace(idOf(3), Bytes{0xD3});
    requests.emplace(Bytes{0xC4}, requestFor(4));  // open: no completion
    requests.emplace(Bytes{0xC5}, requestFor(5));  // another request than its record says

    std::vector<RealmNotificationRecord> records;
    records.push_back(record("no-id", std::nullopt));
    // This record has no packet, so its time alone decides: an expiry equal to now already counts
    // as expired. The next record expires one second later and its request has no completion, so
    // it stays.
    auto expiresNow = record("expires-now", text(1));
    expiresNow.expiresAt = kNow;
    records.push_back(expiresNow);
    auto expiresLater = record("expires-later", text(4));
    expiresLater.expiresAt = kNow + 1;
    expiresLater.packet = Bytes{0xC4};
    records.push_back(expiresLater);
    // Expired by 100 seconds and still not reported, because the padding makes the id text
    // non-canonical. The id is therefore a condition for the expiry rule too; the 31-byte id below
    // shows the same for a wrong length.
    auto padded = record("padded", text(1) + "=");
    padded.expiresAt = kNow - 100;
    records.push_back(padded);
    auto shortID = record("short-id", base::encodeBase64URL(Bytes(31, 1)));
    shortID.expiresAt = kNow - 100;
    records.push_back(shortID);
    auto completed = record("completed", text(3));
    completed.packet = Bytes{0xC3};
    records.push_back(completed);
    auto recovered = record("recovered", text(3));
    // The flag is what leads to the recovery function. The last record has neither a packet nor
    // the flag, so it is not recovered and stays, although request 3 is cancelled.
    recovered.isIDOnly = true;
    records.push_back(recovered);
    auto mismatched = record("mismatched", text(6));
    mismatched.isIDOnly = true;
    records.push_back(mismatched);
    auto noPacket = record("no-packet", text(3));
    records.push_back(noPacket);

    std::vector<Bytes> recoveries;
    RealmNotificationCatchUp::Recover recover = [&](Bytes requestID) -> asio::awaitable<std::optional<Bytes>> {
        recoveries.push_back(requestID);
        if (requestID == idOf(3)) {
            co_return Bytes{0xC3};
        }
        co_return Bytes{0xC5};  // opens to request 5, not the asked 6
    };
    const auto subject = catchUp();
    const auto obsolete = run(subject.obsolete(records, kNow, openRequest(), recover));
    EXPECT_EQ(obsolete, (std::vector<std::string>{"completed", "expires-now", "recovered"}));
    // One recovery each for "recovered" and "mismatched"; records with a packet, with an expired
    // time or without the flag cause none.
    EXPECT_EQ(recoveries.size(), 2u);
}

TEST_F(CatchUpTest, ObsoleteIsSortedWhateverTheOrderOfCompletion) {
    std::vector<RealmNotificationRecord> records;
    // Input order is c, a, b and the fetches are answered in the order b, c, a, so neither order
    // could pass for the sorted result by accident.
    for (const auto& [identifier, tag] : std::vector<std::pair<std::string, std::uint8_t>>{{"c", 7}, {"a", 8}, {"b", 9}}) {
        const auto request = requestFor(tag);
        const Bytes packet{0xC0, tag};
        const Bytes completion{0xD0, tag};
        requests.emplace(packet, request);
        completions.emplace(completion, cancellationOf(request));
        broker.emplace(idOf(tag), completion);
        RealmNotificationRecord record;
        record.identifier = identifier;
        record.requestID = base::encodeBase64URL(idOf(tag));
        record.packet = packet;
        records.push_back(record);
    }
    holdFetches = true;
    const auto subject = catchUp();
    // The recovery function is empty because each record carries its packet.
    auto task = async::spawn(loop.executor(), subject.obsolete(records, kNow, openRequest(), {}));
    loop.runUntilIdle();
    ASSERT_EQ(held.size(), 3u) << "all records are worked on at once";
    for (std::uint8_t tag : {9, 7, 8}) {
        held.at(idOf(tag)).resume();
        // Running the loop after each resume lets that record finish before the next is answered,
        // which fixes the order of completion.
        loop.runUntilIdle();
    }
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.result(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(CatchUpTest, ACancelledCallerEndsObsoleteWithItsCancellation) {
    std::vector<RealmNotificationRecord> records;
    for (std::uint8_t tag : {7, 8}) {
        requests.emplace(Bytes{0xC0, tag}, requestFor(tag));
        records.push_back(RealmNotificationRecord{});
        records.back().identifier = std::to_string(tag);
        records.back().requestID = base::encodeBase64URL(idOf(tag));
        records.back().packet = Bytes{0xC0, tag};
    }
    holdFetches = true;
    const auto subject = catchUp();
    auto task = async::spawn(loop.executor(), subject.obsolete(records, kNow, openRequest(), {}));
    // Both fetches must be parked before the cancel, so that it arrives while the records are
    // being worked on.
    loop.runUntilIdle();
    ASSERT_EQ(held.size(), 2u);
    task.cancel();
    loop.runUntilIdle();
    for (auto& [id, resume] : held) {
        resume.resume();  // the stand-in's fetches answer even when cancelled
    }
    loop.runUntilIdle();
    // The call ends with the cancellation instead of a partial answer.
    ASSERT_TRUE(task.isFinished());
    // Taking the value from the task's state raises the stored cancellation, which tells this
    // ending apart from an empty list.
    EXPECT_THROW(async::detail::TaskAccess::state(task)->takeValue(), async::TaskCancelled);
}

TEST_F(CatchUpTest, RecoverOriginal) {
    const auto request = requestFor(3);
    requests.emplace(Bytes{0xC3}, request);
    requests.emplace(Bytes{0xC5}, requestFor(5));
    requests.emplace(Bytes{0xC1}, requestFor(1));
    // The local packet 0x01 has no entry among the requests, so opening it would throw. Getting it
    // back shows that loaded bytes are not opened.
    std::map<Bytes, Bytes> local{{idOf(1), Bytes{0x01}}};
    // Id 4 leads to the packet of request 5, to test the id check. The entry for id 1 matters only
    // once loading fails.
    std::map<Bytes, Bytes> remote{{idOf(3), Bytes{0xC3}}, {idOf(4), Bytes{0xC5}}, {idOf(1), Bytes{0xC1}}};
    std::vector<Bytes> fetches;
    std::vector<Bytes> saves;
    bool failSave = true;
    bool failLoad = false;

    const auto recover = RealmNotificationCatchUp::recoverOriginal(
        [&](const Bytes& id) -> std::optional<Bytes> {
            if (failLoad) {
                throw std::runtime_error("unreadable");
            }
            const auto found = local.find(id);
            return found == local.end() ? std::nullopt : std::optional<Bytes>(found->second);
        },
        [&](Bytes id) -> asio::awaitable<std::optional<Bytes>> {
            fetches.push_back(id);
            const auto found = remote.find(id);
            co_return found == remote.end() ? std::nullopt : std::optional<Bytes>(found->second);
        },
        openRequest(),
        [&](const Bytes& packet, const VerifiedRealmRequest&) {
            // Recorded before the throw, so failing saves are counted as well. Saving fails
            // throughout this test.
            saves.push_back(packet);
            if (failSave) {
                throw std::runtime_error("disk full");
            }
        });

    EXPECT_EQ(run(recover(idOf(1))), Bytes{0x01}) << "loaded bytes are returned unverified";
    EXPECT_TRUE(fetches.empty());
    EXPECT_EQ(run(recover(idOf(3))), Bytes{0xC3}) << "fetched bytes survive a failing save";
    EXPECT_EQ(saves, std::vector<Bytes>{Bytes{0xC3}});
    EXPECT_EQ(run(recover(idOf(4))), std::nullopt) << "a packet of another request is refused";
    EXPECT_EQ(run(recover(idOf(9))), std::nullopt);
    // Still the single save from id 3: neither the refused packet nor the missing one reached the
    // save function.
    EXPECT_EQ(saves.size(), 1u);
    failLoad = true;
    EXPECT_EQ(run(recover(idOf(1))), Bytes{0xC1}) << "a failing load counts as nothing kept";
    // Fetches were made for ids 3, 4, 9 and, after the failing load, 1. The first call found its
    // packet locally and made none.
    EXPECT_EQ(fetches.size(), 4u);
}

}  // namespace
}  // namespace velthor::realm_presentation
