#pragma once
// The one way to turn a failure into a fallback answer.
//
// A call site names the failure types its contract documents and the answer that
// stands for "no answer":
//
//   auto packet = recoverFrom<identity::RealmProtocolError>(log, "push token", std::optional<Bytes>(),
//                                                           [&] { return realmPushToken(text); });
//
// What happens to a failure of the body, in this order:
//   1. the caller's own cancellation is rethrown untouched: a cancellation
//      (`isCancellation`: `async::TaskCancelled`, Asio's `operation_aborted`)
//      while the current task is itself cancelled (`co_await async::isCancelled()`)
//      ends the caller with it;
//   2. a cancellation the caller does not own (a callee's shared attempt that
//      another waiter cancelled, a step that ended because the configuration
//      moved) is that step's failure: it gives the fallback with a debug line,
//      as a documented type does, and never ends the caller;
//   3. one of the documented types gives the fallback, with a debug line;
//   4. anything else is logged at error level by its type and code (never its
//      `what()` text, which may hold request or key bytes) and then gives the
//      fallback (`recoverFrom`) or is rethrown (`recoverDocumented`).
//
// Only a coroutine can ask whether its task is cancelled, so the synchronous
// variants never see a cancellation of their own: a synchronous body does not
// wait, and a cancellation it raises is the body's failure (rule 2). Hand-written
// handlers follow the same rule: keep the failure, and after the handler
// `co_await rethrowIfOwnCancellation(failure)` before treating it as the
// step's failure.
//
// Every variant answers the type of the fallback (the body's value converts to
// it). The coroutine variants take the awaitable itself; they keep `what` (a string that
// must outlive the call, normally a literal) and a copy of the logger.
//
// Code that only tests a failure's type asks `failureIs<T...>(error)` or
// `codeOf<E>(error)` (or, to read the failure's other fields,
// `failureAs<E>(error)`) instead of rethrowing it by hand, and recognises a
// cancellation with `isCancellation(error)`.
//
// Typed errors log their case: a module lists its error types once with
// `describeCodesOf<...>()` (see for instance realm_presentation/core_log.hpp), and
// `std::system_error` and Boost's system_error log their category and value.

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/async/errors.hpp"
#include "platform/logger.hpp"

namespace velthor::platform {

// The demangled name of a type.
std::string typeName(const std::type_info& type);

// "<type>" or "<type> code <case>": what may be logged about a failure. Empty
// pointer: "no failure".
std::string describeFailure(const std::exception_ptr& error);

// Logs an unexpected failure at error level as "<context>: unexpected <type> code <case>".
void logUnexpected(const Logger& logger, std::string_view context, const std::exception_ptr& error) noexcept;

// Answers the code text of a failure of one known type, or nothing when the
// failure is of another type.
using CodeDescriber = std::optional<std::string> (*)(const std::exception_ptr&);
void addCodeDescriber(CodeDescriber describer);

// The failure itself when it is of type `Error` (or derived from it), for a
// mapping that reads more than its case (a status, a message, a remote
// error's domain, the object handed on); null for an empty pointer or a
// failure of another type. The pointer is to the object `error` holds (the
// runtime rethrows that object, no copy of it), so it is valid for as long as
// `error` is: never call this on a temporary exception_ptr.
//
//   if (const auto* remote = failureAs<RemoteError>(error)) { ...remote->error().domain... }
template <class Error>
const Error* failureAs(const std::exception_ptr& error) noexcept {
    if (!error) {
        return nullptr;
    }
    try {
        std::rethrow_exception(error);
    } catch (const Error& failure) {
        return &failure;
    } catch (...) {  // a test of the type only
        return nullptr;
    }
}

namespace detail {

template <class Code>
std::string codeText(const Code& code) {
    if constexpr (std::is_enum_v<Code>) {
        std::string text = std::to_string(static_cast<std::int64_t>(static_cast<std::underlying_type_t<Code>>(code)));
        if constexpr (requires { rawName(code); }) {
            text = std::string(rawName(code)) + " (" + text + ")";
        }
        return text;
    } else {
        return std::to_string(code);
    }
}

template <class Error>
std::optional<std::string> describeCode(const std::exception_ptr& error) {
    const Error* failure = failureAs<Error>(error);
    if (!failure) {  // another type: this describer has nothing to say
        return std::nullopt;
    }
    if constexpr (requires { failure->code(); }) {
        return codeText(failure->code());
    } else if constexpr (requires { failure->kind(); }) {
        return codeText(failure->kind());
    } else {
        return std::nullopt;
    }
}

// The case of a typed error: its `code()`, else its `kind()`.
template <class Error>
decltype(auto) codeMember(const Error& failure) {
    if constexpr (requires { failure.code(); }) {
        return failure.code();
    } else {
        return failure.kind();
    }
}

template <class Error>
struct Matcher {
    static bool matches(const std::exception_ptr& error) { return failureAs<Error>(error) != nullptr; }
};

}  // namespace detail

// A named set of documented types, usable wherever one type is: a module names
// the failures of its checks once.
template <class... Errors>
struct OneOf {};

namespace detail {

template <class... Errors>
struct Matcher<OneOf<Errors...>> {
    static bool matches(const std::exception_ptr& error) { return (Matcher<Errors>::matches(error) || ...); }
};

}  // namespace detail

// True when the failure is of one of `Errors` (or derived from one; a `OneOf`
// set counts as its members). An empty pointer is of no type.
//
//   if (failureIs<RealmRequestError, http::HTTPError>(error)) { ...no answer... }
template <class... Errors>
bool failureIs(const std::exception_ptr& error) noexcept {
    return error && (detail::Matcher<Errors>::matches(error) || ...);
}

// The case (`code()`, else `kind()`) of a failure of type `Error` (or derived
// from it); nothing for an empty pointer or a failure of another type.
//
//   if (codeOf<OnePasswordError>(error) == OnePasswordErrorCode::sessionRejected) { ... }
template <class Error>
auto codeOf(const std::exception_ptr& error) noexcept
    -> std::optional<std::decay_t<decltype(detail::codeMember(std::declval<const Error&>()))>> {
    if (const Error* failure = failureAs<Error>(error)) {
        return detail::codeMember(*failure);
    }
    return std::nullopt;
}

// The one test for a cancellation: `async::TaskCancelled`, and Asio's
// `operation_aborted`, which a socket or timer operation reports when the task
// awaiting it is cancelled.
using async::isCancellation;

// Rethrows `error` when it is the current task's own cancellation: a
// cancellation while the task is itself cancelled. Any other failure, a
// cancellation that a callee raised for its own reasons included, returns for
// the caller to treat as the step's failure. A handler cannot await, so it keeps
// the failure and asks after it:
//
//   std::exception_ptr failure;
//   try { co_await step(); } catch (...) { failure = std::current_exception(); }
//   if (failure) {
//       co_await rethrowIfOwnCancellation(failure);
//       ...the step failed...
//   }
boost::asio::awaitable<void> rethrowIfOwnCancellation(std::exception_ptr error);

// True when `error` is the current task's own cancellation (the test of
// rethrowIfOwnCancellation), for a caller that answers it rather than rethrows.
boost::asio::awaitable<bool> isOwnCancellation(std::exception_ptr error);

// Awaits `step` and answers its failure, or null when it succeeded; the current
// task's own cancellation is rethrown instead (as rethrowIfOwnCancellation).
// For a step whose failure the caller handles after it (skips a packet, ends a
// pass):
//
//   const std::exception_ptr unsent = co_await failureOf(send(packet));
//   if (unsent) co_return;  // the client asks again
boost::asio::awaitable<std::exception_ptr> failureOf(boost::asio::awaitable<void> step);

namespace detail {
void noteFailure(const Logger& logger, std::string_view what, const std::exception_ptr& error,
                 bool documented) noexcept;
}  // namespace detail

// Called inside a catch handler whose code goes on whatever the failure was (a
// connection loop that ends, a cleanup that must follow): a cancellation passes
// without a line, a documented failure with a debug line, anything else is
// logged as unexpected. Never throws.
//
//   try { co_await readFrames(); } catch (...) { recoverHere<SocketFailures>(log, "connection"); }
//   close();
template <class... Documented>
void recoverHere(const Logger& logger, std::string_view what) noexcept {
    const std::exception_ptr error = std::current_exception();
    detail::noteFailure(logger, what, error, failureIs<Documented...>(error));
}

namespace detail {

enum class Unexpected { fallBack, rethrow };

// Settles `error`, the failure being handled, by the rules above: returns when
// the fallback applies, rethrows `error` otherwise. `ownCancellation`: the
// current task is itself cancelled.
void settleFailure(const Logger& logger, std::string_view what, Unexpected unexpected,
                   const std::exception_ptr& error, bool documented, bool ownCancellation);

// The same for a coroutine: asks the current task whether it is cancelled when
// `error` is a cancellation.
boost::asio::awaitable<void> settleAwaited(const Logger& logger, std::string_view what, Unexpected unexpected,
                                           std::exception_ptr error, bool documented);

// Called inside a catch handler of synchronous code: returns when the fallback
// applies, rethrows the failure being handled otherwise.
template <class... Documented>
void settle(const Logger& logger, std::string_view what, Unexpected unexpected) {
    const std::exception_ptr error = std::current_exception();
    settleFailure(logger, what, unexpected, error, failureIs<Documented...>(error), false);
}

template <class... Documented, class Fallback, class Body>
std::decay_t<Fallback> recover(const Logger& logger, std::string_view what, Unexpected unexpected,
                                   Fallback&& fallback, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        settle<Documented...>(logger, what, unexpected);
    }
    return std::forward<Fallback>(fallback);
}

}  // namespace detail

// Registers the code describers of typed error types (each `code()` or `kind()`
// enumeration is logged by raw name where `rawName(code)` exists, else by value).
// Registering a type twice is harmless.
template <class... Errors>
void describeCodesOf() {
    (addCodeDescriber(&detail::describeCode<Errors>), ...);
}

// The body's value; the fallback for a documented or an unexpected failure.
template <class... Documented, class Fallback, std::invocable Body>
    requires(!std::is_void_v<std::invoke_result_t<Body>>)
std::decay_t<Fallback> recoverFrom(const Logger& logger, std::string_view what, Fallback&& fallback, Body&& body) {
    return detail::recover<Documented...>(logger, what, detail::Unexpected::fallBack, std::forward<Fallback>(fallback),
                                          std::forward<Body>(body));
}

// A body without value: its failure is dropped as above.
template <class... Documented, std::invocable Body>
    requires std::is_void_v<std::invoke_result_t<Body>>
void recoverFrom(const Logger& logger, std::string_view what, Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        detail::settle<Documented...>(logger, what, detail::Unexpected::fallBack);
    }
}

// The body's value; the fallback for a documented failure; anything else is
// logged and rethrown.
template <class... Documented, class Fallback, std::invocable Body>
    requires(!std::is_void_v<std::invoke_result_t<Body>>)
std::decay_t<Fallback> recoverDocumented(const Logger& logger, std::string_view what, Fallback&& fallback,
                                         Body&& body) {
    return detail::recover<Documented...>(logger, what, detail::Unexpected::rethrow, std::forward<Fallback>(fallback),
                                          std::forward<Body>(body));
}

namespace detail {

template <class... Documented, class T, class U>
boost::asio::awaitable<T> recoverAsync(Logger logger, std::string_view what, Unexpected unexpected, T fallback,
                                       boost::asio::awaitable<U> body) {
    std::exception_ptr error;
    try {
        co_return co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    co_await settleAwaited(logger, what, unexpected, error, failureIs<Documented...>(error));
    co_return fallback;
}

}  // namespace detail

// The awaited value; the fallback for a documented or an unexpected failure.
template <class... Documented, class T, class U>
boost::asio::awaitable<T> recoverFromAsync(Logger logger, std::string_view what, T fallback,
                                           boost::asio::awaitable<U> body) {
    return detail::recoverAsync<Documented...>(std::move(logger), what, detail::Unexpected::fallBack,
                                               std::move(fallback), std::move(body));
}

// An awaitable without value: its failure is dropped as above.
template <class... Documented>
boost::asio::awaitable<void> recoverFromAsync(Logger logger, std::string_view what, boost::asio::awaitable<void> body) {
    std::exception_ptr error;
    try {
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        co_await detail::settleAwaited(logger, what, detail::Unexpected::fallBack, error,
                                       failureIs<Documented...>(error));
    }
}

// The awaited value; the fallback for a documented failure; anything else is
// logged and rethrown.
template <class... Documented, class T, class U>
boost::asio::awaitable<T> recoverDocumentedAsync(Logger logger, std::string_view what, T fallback,
                                                 boost::asio::awaitable<U> body) {
    return detail::recoverAsync<Documented...>(std::move(logger), what, detail::Unexpected::rethrow,
                                               std::move(fallback), std::move(body));
}

}  // namespace velthor::platform
