/*
 * Checks how caught exceptions become a fallback value, a log line or a rethrow, and how an
 * exception_ptr is described and classified. One table of cases drives both the plain and the
 * coroutine helpers: check() runs a row through a Runner, sorts what came out into an Expect and
 * then inspects the captured log. The messages the tests give their exceptions hold kSecret, so
 * exception text that leaks into the log is found by a search. Further tests cover void bodies, a
 * caller that is itself cancelled, use inside a catch handler, and lookups by type and code.
 */
#include "platform/failure.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/async/test_loop.hpp"

namespace velthor::platform {

// A typed error of the shape every module uses: an enumeration of cases, a raw
// name per case, and a message the log must never show.
enum class SampleCode { refused = 3, broken = 7 };
// The expected log texts join this name with the enumerator's number, as in "code broken (7)".
const char* rawName(SampleCode code) noexcept { return code == SampleCode::refused ? "refused" : "broken"; }

// No test here lists this type as documented, so the helpers treat it as unexpected: it is logged
// at error level, and the recoverDocumented variants let it out.
class SampleError : public std::runtime_error {
public:
    SampleError(SampleCode code, const std::string& what) : std::runtime_error(what), code_(code) {}
    SampleCode code() const noexcept { return code_; }

private:
    SampleCode code_;
};

// Documented for the sites under test; a different type from SampleError.
class DocumentedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace {

namespace asio = boost::asio;
using async::TestLoop;
using async::TaskCancelled;

// Bytes that stand for key material or a request: they must never be logged.
constexpr const char* kSecret = "SECRET-9f2c41e0-key-bytes";

// What the caller of a helper can observe. No row of cases() expects cancelled; the value exists
// so that a cancellation that gets out shows up as a mismatch of its own and not as a plain
// rethrow.
enum class Expect { value, fallback, cancelled, rethrown };

// One row of the table. When level is empty, check() demands an empty log and does not look at
// logged.
struct Case {
    std::string name;
    std::function<void()> raise;  // null: the body answers 1
    Expect expected;
    // The level and the text the one log line must hold; no line when empty.
    std::optional<LogLevel> level;
    // Each part has to occur somewhere in the message, so a row may leave out the label and name
    // only the type and code.
    std::vector<std::string> logged;
};

// Builds the table for both families of helpers. Only undocumented failures depend on the flag:
// with false they end in the fallback, with true they leave the helper, and both ways one error
// line is expected. Cancellations and DocumentedError give the fallback and a debug line in either
// table. The number in "system:125" is Linux's ECANCELED, so that row holds on that platform.
std::vector<Case> cases(bool rethrowUnexpected) {
    const Expect unexpected = rethrowUnexpected ? Expect::rethrown : Expect::fallback;
    return {
        {"success", nullptr, Expect::value, std::nullopt, {}},
        // The caller is not cancelled: a cancellation the body raised is the
        // body's failure, never the caller's end.
        {"task cancelled",
         [] { throw TaskCancelled(); },
         Expect::fallback,
         LogLevel::debug,
         {"lookup: velthor::platform::async::TaskCancelled"}},
        {"asio operation aborted",
         [] { throw boost::system::system_error(asio::error::operation_aborted); },
         Expect::fallback,
         LogLevel::debug,
         {"lookup: boost::system::system_error code system:125"}},
        {"documented type",
         [] { throw DocumentedError(kSecret); },
         Expect::fallback,
         LogLevel::debug,
         {"lookup: velthor::platform::DocumentedError"}},
        {"other std::exception",
         [] { throw std::runtime_error(kSecret); },
         unexpected,
         LogLevel::error,
         {"lookup: unexpected std::runtime_error"}},
        {"typed error with a registered code",
         [] { throw SampleError(SampleCode::broken, kSecret); },
         unexpected,
         LogLevel::error,
         {"velthor::platform::SampleError code broken (7)"}},
        {"std::system_error",
         [] { throw std::system_error(EACCES, std::generic_category(), kSecret); },
         unexpected,
         LogLevel::error,
         {"std::system_error code generic:13"}},
        {"not a std::exception",
         [] { throw 42; },
         unexpected,
         LogLevel::error,
         {"lookup: unexpected unknown exception int"}},
    };
}

// Runs a body through one of the helpers and answers what the caller saw.
using Runner = std::function<int(const Logger&, std::function<int()>)>;

// Runs one row with a sink of its own, so lines of other rows cannot disturb the count. The body
// answers 1 and the runners pass 0 as the fallback, so the returned number alone tells the two
// apart: a result of 0 is recorded as fallback.
void check(const Case& c, const Runner& runner) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<CapturingLogSink>();
    const Logger logger(kLogCategoryCore, kLogSubsystem, sink);
    // The row is captured by reference, which holds because the runner is done with the body
    // before check() returns.
    std::function<int()> body = [&c]() -> int {
        if (c.raise) c.raise();
        return 1;
    };
    Expect seen = Expect::value;
    try {
        seen = runner(logger, body) == 1 ? Expect::value : Expect::fallback;
    } catch (const TaskCancelled&) {
        seen = Expect::cancelled;
    } catch (const boost::system::system_error& failure) {
        // Asio reports a cancelled operation as a system_error with operation_aborted, so that
        // code counts as a cancellation; another code, such as connection_refused, is an ordinary
        // rethrow.
        seen = failure.code() == asio::error::operation_aborted ? Expect::cancelled : Expect::rethrown;
    } catch (...) {
        seen = Expect::rethrown;
    }
    // A wrong outcome does not end the check, so the log is still examined and reported for the
    // same row.
    EXPECT_EQ(seen, c.expected);

    const auto lines = sink->lines();
    if (!c.level) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    // This has to stop the check on a mismatch, because lines[0] does not exist in an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, *c.level);
    EXPECT_EQ(lines[0].category, "core");
    for (const auto& part : c.logged) {
        EXPECT_NE(lines[0].message.find(part), std::string::npos) << lines[0].message;
    }
    // The exception's text never reaches the log.
    EXPECT_EQ(lines[0].message.find("SECRET"), std::string::npos) << lines[0].message;
}

class FailureTest : public ::testing::Test {
protected:
    // The expected texts contain the raw name and number of a SampleCode, so the codes are
    // registered before each test body runs.
    void SetUp() override { describeCodesOf<SampleError>(); }
};

// Uses the table in which undocumented failures are swallowed too. For "other std::exception" the
// runner returns 0, check() records fallback, and only the error level sets the row apart from a
// documented failure.
TEST_F(FailureTest, RecoverFromFallsBackOnEveryFailureOfAnUncancelledCaller) {
    const Runner runner = [](const Logger& logger, std::function<int()> body) {
        return recoverFrom<DocumentedError>(logger, "lookup", 0, body);
    };
    for (const Case& c : cases(false)) check(c, runner);
}

// DocumentedError stands second in the OneOf list, so its row also shows that a later entry counts
// as documented. The SampleError and int rows match neither entry and must come out of the helper.
TEST_F(FailureTest, RecoverDocumentedRethrowsWhatIsNotDocumented) {
    const Runner runner = [](const Logger& logger, std::function<int()> body) {
        return recoverDocumented<OneOf<std::out_of_range, DocumentedError>>(logger, "lookup", 0, body);
    };
    for (const Case& c : cases(true)) check(c, runner);
}

// Puts both tables through the coroutine helpers on a single loop, so the rows must give the same
// outcomes and log texts as the plain calls.
TEST_F(FailureTest, CoroutineVariantsFollowTheSameTable) {
    TestLoop loop;
    // An Asio awaitable starts only when it is awaited, and this one keeps just a reference to the
    // body. The body must therefore outlive loop.run(), which it does as the runner's own
    // parameter.
    const auto awaiting = [](const std::function<int()>& body) -> asio::awaitable<int> { co_return body(); };
    const Runner fallBack = [&](const Logger& logger, std::function<int()> body) {
        auto recovered = recoverFromAsync<DocumentedError>(logger, "lookup", 0, awaiting(body));
        return loop.run(std::move(recovered));
    };
    for (const Case& c : cases(false)) check(c, fallBack);
    const Runner rethrow = [&](const Logger& logger, std::function<int()> body) {
        auto recovered = recoverDocumentedAsync<DocumentedError>(logger, "lookup", 0, awaiting(body));
        return loop.run(std::move(recovered));
    };
    for (const Case& c : cases(true)) check(c, rethrow);
}

// A void body has no fallback, so the call takes only the logger, the label and the body. No
// documented type is named, which makes SampleError and std::logic_error unexpected, while a
// cancellation raised by the body stays at debug level. All four steps write to one sink, so the
// last comparison also fixes their order.
TEST_F(FailureTest, VoidBodiesDropTheirFailureAndACancellationTheCallerDoesNotOwn) {
    auto sink = std::make_shared<CapturingLogSink>();
    const Logger logger(kLogCategoryRealm, kLogSubsystem, sink);
    recoverFrom(logger, "report", [] { throw SampleError(SampleCode::refused, kSecret); });
    EXPECT_NO_THROW(recoverFrom(logger, "report", [] { throw TaskCancelled(); }));

    TestLoop loop;
    const auto failing = []() -> asio::awaitable<void> {
        throw std::logic_error(kSecret);
        // Never reached, but its presence makes the lambda a coroutine. Without it the exception
        // would leave the call failing() itself, before recoverFromAsync had an awaitable to
        // guard.
        co_return;
    };
    loop.run(recoverFromAsync(logger, "notice", failing()));
    const auto cancelled = []() -> asio::awaitable<void> {
        throw TaskCancelled();
        co_return;
    };
    EXPECT_NO_THROW(loop.run(recoverFromAsync(logger, "notice", cancelled())));

    // Whole lines are compared here, not parts as in check(), so any extra text in a message would
    // fail the test.
    EXPECT_EQ(sink->lines(),
              (std::vector<CapturingLogSink::Line>{
                  {LogLevel::error, "me.qlx.velthor", "realm",
                   "report: unexpected velthor::platform::SampleError code refused (3)"},
                  {LogLevel::debug, "me.qlx.velthor", "realm", "report: velthor::platform::async::TaskCancelled"},
                  {LogLevel::error, "me.qlx.velthor", "realm", "notice: unexpected std::logic_error"},
                  {LogLevel::debug, "me.qlx.velthor", "realm", "notice: velthor::platform::async::TaskCancelled"}}));
}

// Cancels three tasks in the middle of a sleep: a guarded body with a value, a guarded void body,
// and a coroutine that catches by hand and then asks rethrowIfOwnCancellation.
TEST_F(FailureTest, ACancelledCallerEndsWithItsCancellation) {
    // A caller cancelled while the body waits ends with TaskCancelled, not with the fallback,
    // whatever the body's cancellation looks like and with or without a value.
    TestLoop loop;
    auto sink = std::make_shared<CapturingLogSink>();
    const Logger logger(kLogCategoryCore, kLogSubsystem, sink);
    // The lambda has a name because a coroutine reads its captures through the lambda object,
    // which must stay alive until the coroutine ends. The same holds for quiet and passed.
    auto sleeper = [&loop]() -> asio::awaitable<int> {
        co_await loop.clock().sleepFor(std::chrono::seconds(10));
        co_return 1;
    };
    auto task = async::spawn(loop.executor(), recoverFromAsync<DocumentedError>(logger, "lookup", 0, sleeper()));
    auto quiet = [&loop]() -> asio::awaitable<void> { co_await loop.clock().sleepFor(std::chrono::seconds(10)); };
    auto voidTask = async::spawn(loop.executor(), recoverFromAsync(logger, "notice", quiet()));
    auto passed = [&loop]() -> asio::awaitable<int> {
        std::exception_ptr failure;
        try {
            co_await loop.clock().sleepFor(std::chrono::seconds(10));
        } catch (...) {
            // The language forbids co_await inside a catch handler, so the exception is stored
            // here and judged after the block.
            failure = std::current_exception();
        }
        co_await rethrowIfOwnCancellation(failure);
        // Reached only when the failure was let through: 2 would mean a swallowed cancellation and
        // 1 a sleep that ended normally. Either would fail the EXPECT_THROW on handTask.
        co_return failure ? 2 : 1;
    };
    auto handTask = async::spawn(loop.executor(), passed());
    // Brings all three tasks to their sleep first, so that the cancellation meets a wait in
    // progress.
    loop.runUntilIdle();
    task.cancel();
    voidTask.cancel();
    handTask.cancel();
    loop.runUntilIdle();
    // Checked before value() is awaited, so a task that is still sleeping fails the test at this
    // point.
    ASSERT_TRUE(task.isFinished());
    EXPECT_THROW(loop.run(task.value()), TaskCancelled);
    ASSERT_TRUE(voidTask.isFinished());
    EXPECT_THROW(loop.run(voidTask.value()), TaskCancelled);
    ASSERT_TRUE(handTask.isFinished());
    EXPECT_THROW(loop.run(handTask.value()), TaskCancelled);
    // The caller's own cancellation is no failure of the body, so not even a debug line is
    // written, unlike the "task cancelled" row of the table.
    EXPECT_TRUE(sink->lines().empty());
}

// Covers the two helpers for code that has its own try block: one called within the handler, one
// awaited after it.
TEST_F(FailureTest, RecoverHereAndRethrowIfOwnCancellation) {
    auto sink = std::make_shared<CapturingLogSink>();
    const Logger logger(kLogCategoryCore, kLogSubsystem, sink);
    // recoverHere never throws: the code after the handler always runs.
    const auto settle = [&](const std::function<void()>& raise) {
        try {
            raise();
        } catch (...) {
            // Gets no exception as an argument and works on the one being handled, so it must be
            // called from inside the handler.
            recoverHere<DocumentedError>(logger, "connection");
        }
    };
    settle([] { throw DocumentedError(kSecret); });
    settle([] { throw SampleError(SampleCode::broken, kSecret); });
    // Neither of these two cancellations leaves a line, as the expected list holds only the first
    // two failures. recoverFrom differs here: it logs a cancellation raised by its body at debug
    // level.
    settle([] { throw TaskCancelled(); });
    settle([] { throw boost::system::system_error(asio::error::operation_aborted); });
    const std::vector<CapturingLogSink::Line> expected = {
        {LogLevel::debug, "me.qlx.velthor", "core", "connection: velthor::platform::DocumentedError"},
        {LogLevel::error, "me.qlx.velthor", "core",
         "connection: unexpected velthor::platform::SampleError code broken (7)"}};
    EXPECT_EQ(sink->lines(), expected);

    // rethrowIfOwnCancellation lets nothing out of a task that is not cancelled:
    // a cancellation a callee raised is the step's failure.
    TestLoop loop;
    // Answers true once the coroutine gets past rethrowIfOwnCancellation. An exception let out
    // would leave loop.run() and fail the test. The null pointer, which stands for no failure, has
    // to pass as well.
    const auto passes = [&loop](std::exception_ptr error) {
        auto asked = [](std::exception_ptr failure) -> asio::awaitable<bool> {
            co_await rethrowIfOwnCancellation(failure);
            co_return true;
        };
        return loop.run(asked(std::move(error)));
    };
    EXPECT_TRUE(passes(nullptr));
    EXPECT_TRUE(passes(std::make_exception_ptr(DocumentedError(kSecret))));
    EXPECT_TRUE(passes(std::make_exception_ptr(TaskCancelled())));
    EXPECT_TRUE(passes(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))));
}

TEST(DescribeFailure, NamesTypeAndCodeOnly) {
    // This test has no fixture, so it registers the codes itself.
    describeCodesOf<SampleError>();
    EXPECT_EQ(describeFailure(nullptr), "no failure");
    EXPECT_EQ(describeFailure(std::make_exception_ptr(SampleError(SampleCode::refused, kSecret))),
              "velthor::platform::SampleError code refused (3)");
    // The secret is part of this exception's what(), yet only the type, category and number may
    // come back. 111 is Linux's ECONNREFUSED.
    EXPECT_EQ(describeFailure(std::make_exception_ptr(
                  boost::system::system_error(asio::error::connection_refused, kSecret))),
              "boost::system::system_error code system:111");
}

// A typed error whose case is a `kind()`, and one derived from SampleError.
class KindError : public std::runtime_error {
public:
    explicit KindError(int kind) : std::runtime_error(kSecret), kind_(kind) {}
    int kind() const noexcept { return kind_; }

private:
    int kind_;
};

// Adds only a type of its own with a fixed code, to show that lookups for SampleError also accept
// derived objects.
class DerivedSampleError : public SampleError {
public:
    DerivedSampleError() : SampleError(SampleCode::refused, kSecret) {}
};

// Puts the same questions to each row, so the table also proves what must not match. A null
// pointer and a thrown int answer false or nullopt and do not throw.
TEST(FailureTypeTests, FailureIsCodeOfAndIsCancellationTellTypesApart) {
    const std::exception_ptr none;
    const auto sample = std::make_exception_ptr(SampleError(SampleCode::broken, kSecret));
    const auto derived = std::make_exception_ptr(DerivedSampleError());
    const auto kind = std::make_exception_ptr(KindError(5));
    const auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    const auto refused = std::make_exception_ptr(boost::system::system_error(asio::error::connection_refused));
    const auto cancelled = std::make_exception_ptr(TaskCancelled());
    const auto number = std::make_exception_ptr(42);

    struct Row {
        const char* name;
        std::exception_ptr error;
        bool isSample;             // failureIs<SampleError>
        bool isSampleOrKind;       // failureIs<OneOf<KindError, DocumentedError>, SampleError>
        std::optional<SampleCode> sampleCode;
        std::optional<int> kindCode;
        bool cancellation;
    };
    const std::vector<Row> rows = {
        {"empty", none, false, false, std::nullopt, std::nullopt, false},
        {"sample", sample, true, true, SampleCode::broken, std::nullopt, false},
        {"derived sample", derived, true, true, SampleCode::refused, std::nullopt, false},
        {"kind", kind, false, true, std::nullopt, 5, false},
        {"asio operation aborted", aborted, false, false, std::nullopt, std::nullopt, true},
        {"asio connection refused", refused, false, false, std::nullopt, std::nullopt, false},
        {"task cancelled", cancelled, false, false, std::nullopt, std::nullopt, true},
        {"not a std::exception", number, false, false, std::nullopt, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failureIs<SampleError>(row.error), row.isSample);
        // OneOf can be mixed with plain types. The "kind" row fails the SampleError check above
        // but passes here through KindError, and of the two codes only codeOf<KindError> has a
        // value, 5.
        EXPECT_EQ((failureIs<OneOf<KindError, DocumentedError>, SampleError>(row.error)), row.isSampleOrKind);
        EXPECT_EQ(codeOf<SampleError>(row.error), row.sampleCode);
        EXPECT_EQ(codeOf<KindError>(row.error), row.kindCode);
        EXPECT_EQ(isCancellation(row.error), row.cancellation);
    }
    // A base class matches too, as it would in a catch clause.
    EXPECT_TRUE(failureIs<std::exception>(sample));
    // For a Boost system_error the code is the whole error_code, category included, not a bare
    // number.
    EXPECT_EQ(codeOf<boost::system::system_error>(refused), asio::error::make_error_code(asio::error::connection_refused));
}

// failureAs answers the object the pointer holds, of the asked type or derived
// from it, and stays valid after the call: a mapping reads its other fields.
TEST(FailureTypeTests, FailureAsAnswersTheHeldObjectOfItsType) {
    const std::exception_ptr none;
    const auto sample = std::make_exception_ptr(SampleError(SampleCode::broken, kSecret));
    const auto derived = std::make_exception_ptr(DerivedSampleError());
    const auto cancelled = std::make_exception_ptr(TaskCancelled());
    const auto number = std::make_exception_ptr(42);

    const SampleError* held = failureAs<SampleError>(sample);
    ASSERT_NE(held, nullptr);
    // The same address on a second call shows that the pointer refers to the held object and not
    // to a copy, so it is good for as long as an exception_ptr keeps that object alive.
    EXPECT_EQ(held, failureAs<SampleError>(sample));
    EXPECT_EQ(held->code(), SampleCode::broken);
    EXPECT_STREQ(held->what(), kSecret);
    EXPECT_EQ(static_cast<const std::exception*>(held), failureAs<std::exception>(sample));

    const SampleError* base = failureAs<SampleError>(derived);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->code(), SampleCode::refused);
    // The object is seen through its base without being sliced: the cast finds the derived type
    // again.
    EXPECT_NE(dynamic_cast<const DerivedSampleError*>(base), nullptr);

    EXPECT_EQ(failureAs<SampleError>(none), nullptr);
    EXPECT_EQ(failureAs<SampleError>(cancelled), nullptr);
    // An int has no std::exception base, so this gives null, while asking for int itself finds the
    // value.
    EXPECT_EQ(failureAs<std::exception>(number), nullptr);
    ASSERT_NE(failureAs<int>(number), nullptr);
    EXPECT_EQ(*failureAs<int>(number), 42);
}

}  // namespace
}  // namespace velthor::platform
