/*
 * Tests an async stream whose writer pushes elements with plain calls while readers await them, on
 * a loop that each test turns by hand. A spawned reader makes no progress until the loop runs, so
 * the order of yields, loop turns and reads decides whether an element goes to a waiting reader or
 * into the buffer. The two drain coroutines read a stream to its end, one by awaiting every
 * element, the other by emptying the buffer before it waits.
 */
#include "platform/async/stream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::platform::async {
namespace {

// Takes the stream by value, so the coroutine holds its own handle across suspensions. An error
// from next() leaves through here and the values collected so far are lost.
template <class T>
asio::awaitable<std::vector<T>> drain(AsyncStream<T> stream) {
    std::vector<T> values;
    // Tests the optional, not the element, so a 0 would not end the loop.
    while (auto value = co_await stream.next()) {
        values.push_back(*value);
    }
    co_return values;
}

TEST(StreamTest, UnboundedKeepsOrderAcrossBufferAndWaitingConsumer) {
    TestLoop loop;
    auto [stream, writer] = makeStream<int>();
    EXPECT_EQ(writer.yield(1), YieldResult::enqueued);
    EXPECT_EQ(writer.yield(2), YieldResult::enqueued);
    auto consumer = spawn(loop.executor(), drain(stream));
    loop.runUntilIdle();  // takes 1 and 2, then waits
    EXPECT_EQ(writer.yield(3), YieldResult::enqueued);  // handed straight over
    EXPECT_EQ(writer.yield(4), YieldResult::enqueued);
    // The consumer has not run since 3 was yielded, so the end must not cut off 3 or 4.
    writer.finish();
    EXPECT_EQ(writer.yield(5), YieldResult::terminated);
    loop.runUntilIdle();
    EXPECT_EQ(loop.run(consumer.value()), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(loop.run(stream.next()), std::nullopt);  // stays finished
}

TEST(StreamTest, BufferingPoliciesDropAsDeclared) {
    struct Case {
        StreamBuffering buffering;
        std::vector<YieldResult> results;
        std::vector<int> kept;
    };
    using R = YieldResult;
    // dropped means that some element was lost, not always the one yielded. With keepingNewest(2)
    // the third yield stores 3 and pushes 1 out, leaving {2, 3}; with keepingOldest(2) it is 3
    // that is refused, leaving {1, 2}.
    const std::vector<Case> cases = {
        {StreamBuffering::keepingOldest(1), {R::enqueued, R::dropped, R::dropped}, {1}},
        {StreamBuffering::keepingOldest(2), {R::enqueued, R::enqueued, R::dropped}, {1, 2}},
        {StreamBuffering::keepingNewest(2), {R::enqueued, R::enqueued, R::dropped}, {2, 3}},
        {StreamBuffering::keepingNewest(0), {R::dropped, R::dropped, R::dropped}, {}},
        {StreamBuffering::unbounded(), {R::enqueued, R::enqueued, R::enqueued}, {1, 2, 3}},
    };
    TestLoop loop;
    for (const auto& c : cases) {
        auto [stream, writer] = makeStream<int>(c.buffering);
        std::vector<YieldResult> results;
        for (int v : {1, 2, 3}) {
            results.push_back(writer.yield(v));
        }
        // Without the end, drain would wait for a fourth element.
        writer.finish();
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(loop.run(drain(stream)), c.kept);
    }
}

TEST(StreamTest, KeepOldestTakesNewElementsAgainOnceTheBufferIsFree) {
    TestLoop loop;
    auto [stream, writer] = makeStream<int>(StreamBuffering::keepingOldest(1));
    writer.yield(1);
    EXPECT_EQ(writer.yield(2), YieldResult::dropped);
    // Reading 1 frees the only slot, so 3 fits and 4 does not.
    EXPECT_EQ(loop.run(stream.next()), 1);
    EXPECT_EQ(writer.yield(3), YieldResult::enqueued);
    EXPECT_EQ(writer.yield(4), YieldResult::dropped);
    EXPECT_EQ(loop.run(stream.next()), 3);
    EXPECT_EQ(stream.bufferedCount(), 0u);
}

TEST(StreamTest, FinishWithErrorThrowsOnceAfterTheBuffer) {
    TestLoop loop;
    auto [stream, writer] = makeStream<int>();
    writer.yield(1);
    writer.finish(std::make_exception_ptr(std::runtime_error("broken")));
    writer.finish();  // ignored: already finished
    EXPECT_EQ(loop.run(stream.next()), 1);
    EXPECT_THROW(loop.run(stream.next()), std::runtime_error);
    EXPECT_EQ(loop.run(stream.next()), std::nullopt);
}

TEST(StreamTest, ACancelledConsumerLeavesTheStreamUsable) {
    TestLoop loop;
    auto [stream, writer] = makeStream<int>();
    auto consumer = spawn(loop.executor(), stream.next());
    // Lets the task reach its wait in next(). Cancelled before its first step, it would end
    // without calling the body, and the stream's own cancellation path would not be tested.
    loop.runUntilIdle();
    consumer.cancel();
    // cancel() only posts the signal to the task's executor, so the loop must turn before 9 is
    // yielded for the wait to have ended.
    loop.runUntilIdle();
    EXPECT_THROW(loop.run(consumer.value()), TaskCancelled);
    EXPECT_EQ(writer.yield(9), YieldResult::enqueued);  // buffered, not lost
    EXPECT_EQ(loop.run(stream.next()), 9);
}

TEST(StreamTest, DroppingEitherEndEndsTheOther) {
    TestLoop loop;
    // Declared outside the block so that the task handle outlives both ends of the stream.
    std::optional<Task<std::optional<int>>> consumer;
    {
        auto [stream, writer] = makeStream<int>();
        consumer = spawn(loop.executor(), stream.next());
        loop.runUntilIdle();
    }  // the last writer goes: the waiting consumer sees the end
    loop.runUntilIdle();
    ASSERT_TRUE(consumer->isFinished());
    EXPECT_EQ(loop.run(consumer->value()), std::nullopt);

    auto pair = makeStream<int>();
    // This copy keeps a writer alive, so destroying the pair takes away only the reading end. The
    // next yield is refused although finish() was not called.
    auto writer = pair.writer;
    pair.writer.yield(1);
    { auto gone = std::move(pair); }
    EXPECT_EQ(writer.yield(2), YieldResult::terminated);
}

// The reading pattern of the packet readers: what is buffered without a
// step, a wait only on an empty buffer.
asio::awaitable<std::vector<int>> drainBufferedFirst(AsyncStream<int> stream) {
    std::vector<int> values;
    for (;;) {
        // An empty answer here means only that nothing is buffered now. The loop may end only on
        // an empty next(), which waits for an element and also reports the end or the error.
        auto value = stream.tryNext();
        if (!value) value = co_await stream.next();
        if (!value) break;
        values.push_back(*value);
    }
    co_return values;
}

TEST(StreamTest, TryNextTakesTheBufferInOrderAndLeavesEndAndErrorToNext) {
    TestLoop loop;
    auto [stream, writer] = makeStream<int>(StreamBuffering::keepingNewest(2));
    EXPECT_EQ(stream.tryNext(), std::nullopt);  // empty, not ended
    writer.yield(1);
    writer.yield(2);
    writer.yield(3);  // pushes 1 out
    writer.finish(std::make_exception_ptr(std::runtime_error("broken")));
    EXPECT_EQ(stream.tryNext(), 2);
    EXPECT_EQ(stream.bufferedCount(), 1u);
    EXPECT_EQ(stream.tryNext(), 3);
    EXPECT_EQ(stream.tryNext(), std::nullopt);  // the error is not taken here
    EXPECT_THROW(loop.run(stream.next()), std::runtime_error);
    // With the error taken, tryNext() still answers empty, and next() now reports a plain end.
    EXPECT_EQ(stream.tryNext(), std::nullopt);
    EXPECT_EQ(loop.run(stream.next()), std::nullopt);
}

TEST(StreamTest, TryNextNeverOvertakesWaitingConsumers) {
    TestLoop loop;
    auto [stream, writer] = makeStream<int>();
    auto first = spawn(loop.executor(), stream.next());
    auto second = spawn(loop.executor(), stream.next());
    loop.runUntilIdle();  // both wait, the first one first
    writer.yield(1);
    EXPECT_EQ(stream.tryNext(), std::nullopt);  // handed to a waiter, not buffered
    writer.yield(2);
    writer.yield(3);  // nobody waits any more: buffered
    // The direct read gets 3 before either waiter has resumed, yet 1 and 2 are already assigned to
    // them.
    EXPECT_EQ(stream.tryNext(), 3);
    loop.runUntilIdle();
    EXPECT_EQ(loop.run(first.value()), 1);
    EXPECT_EQ(loop.run(second.value()), 2);
}

TEST(StreamTest, AReaderTakingTheBufferFirstSeesEveryElementOnceThenTheEnd) {
    TestLoop loop;
    std::optional<Task<std::vector<int>>> reader;
    {
        auto [stream, writer] = makeStream<int>();
        writer.yield(1);
        writer.yield(2);
        // The coroutine has its own stream handle, so the reading end survives the block and 4 and
        // 5 can still be read after it.
        reader = spawn(loop.executor(), drainBufferedFirst(stream));
        loop.runUntilIdle();  // takes 1 and 2 from the buffer, then waits
        EXPECT_EQ(stream.bufferedCount(), 0u);
        writer.yield(3);  // handed over
        writer.yield(4);  // buffered until the reader runs
        writer.yield(5);
    }  // the last writer goes: the buffer is still read, then the end
    loop.runUntilIdle();
    ASSERT_TRUE(reader->isFinished());
    EXPECT_EQ(loop.run(reader->value()), (std::vector<int>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace velthor::platform::async
