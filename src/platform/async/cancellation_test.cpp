/*
 * Checks the cancellation primitives without an executor: callbacks run inside cancel() or
 * onCancel(), so plain counters read afterwards show how often each ran. The cases cover racing
 * and late cancels, dropped and moved registrations, a token without a source, and copied sources.
 * The last one checks how isCancellation() sorts exceptions.
 */
#include "platform/async/cancellation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/async/errors.hpp"

namespace velthor::platform::async {
namespace {

TEST(CancellationTest, EachCallbackRunsExactlyOnceAcrossRacingCancels) {
    CancellationSource source;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    // The registrations must stay in scope: discarding one would unregister its callback before
    // any thread cancels.
    auto a = source.token().onCancel([&] { ++first; });
    auto b = source.token().onCancel([&] { ++second; });

    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (source.cancel()) {
                ++winners;
            }
        });
    }
    // A losing cancel() may return while the winner still runs callbacks, so the counters are
    // final only after every thread has joined.
    for (auto& thread : threads) {
        thread.join();
    }
    source.cancel();

    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 1);
    EXPECT_TRUE(source.token().isCancelled());
}

TEST(CancellationTest, CallbackRegisteredAfterCancellationRunsAtOnceAndOnlyOnce) {
    CancellationSource source;
    source.cancel();
    // A plain int is enough, since the callback runs on this thread inside onCancel().
    int calls = 0;
    auto registration = source.token().onCancel([&] { ++calls; });
    EXPECT_EQ(calls, 1);  // before onCancel returned
    source.cancel();
    registration.reset();
    EXPECT_EQ(calls, 1);
}

TEST(CancellationTest, DroppedOrResetRegistrationNeverRuns) {
    CancellationSource source;
    int dropped = 0;
    int reset = 0;
    int kept = 0;
    { auto registration = source.token().onCancel([&] { ++dropped; }); }
    auto resetOne = source.token().onCancel([&] { ++reset; });
    EXPECT_TRUE(resetOne.active());
    resetOne.reset();
    EXPECT_FALSE(resetOne.active());
    auto keptOne = source.token().onCancel([&] { ++kept; });
    // Only the pointer changes hands, so the callback stays registered and keptOne's destructor
    // has nothing to unregister.
    auto moved = std::move(keptOne);  // moving keeps the registration alive

    source.cancel();
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(reset, 0);
    EXPECT_EQ(kept, 1);
}

TEST(CancellationTest, DefaultTokenIsNeverCancelled) {
    CancellationToken none;
    int calls = 0;
    // With no stop state behind the token, onCancel() drops the callback and returns an empty
    // registration.
    auto registration = none.onCancel([&] { ++calls; });
    EXPECT_FALSE(none.canBeCancelled());
    EXPECT_FALSE(none.isCancelled());
    EXPECT_FALSE(registration.active());
    EXPECT_NO_THROW(none.throwIfCancelled());
    EXPECT_EQ(calls, 0);
}

TEST(CancellationTest, CopiesOfASourceShareOneState) {
    CancellationSource source;
    CancellationSource copy = source;
    const CancellationToken token = source.token();
    // Cancelling through the copy must reach both the original and a token taken before the
    // cancel.
    copy.cancel();
    EXPECT_TRUE(source.isCancelled());
    EXPECT_TRUE(token.isCancelled());
    EXPECT_THROW(token.throwIfCancelled(), TaskCancelled);
}

TEST(CancellationTest, IsCancellationRecognisesBothCancellationErrors) {
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(TaskCancelled())));
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::operation_aborted))));
    // A deadline that ran out counts as a failure, not as a cancellation.
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(DeadlineExceeded())));
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::connection_reset))));
    // A null exception_ptr means nothing was thrown.
    EXPECT_FALSE(isCancellation(nullptr));
}

}  // namespace
}  // namespace velthor::platform::async
