/*
 * Turns a caught exception into loggable text and decides whether its handler goes on or rethrows.
 * describeFailure rethrows the pointer to find the dynamic type, then adds a code from the system
 * error itself or from the describers kept in one mutex-guarded list for the whole process. The
 * settle functions build on that text: they pick the log level and either return, so the caller
 * uses its fallback, or throw. The coroutine helpers supply what synchronous code cannot know,
 * whether the current task is itself cancelled.
 */
#include "platform/failure.hpp"

#include <cxxabi.h>

#include <boost/system/system_error.hpp>

#include "platform/async/continuation.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace velthor::platform {
namespace {

struct Describers {
    std::mutex mutex;
    std::vector<CodeDescriber> list;
};

// A function-local static is built on first use, so a describer may be registered even during the
// static initialisation of another source file.
Describers& describers() {
    static Describers instance;
    return instance;
}

std::optional<std::string> registeredCode(const std::exception_ptr& error) {
    // The list is copied under the lock and the describers run after its release, so one that
    // registers another cannot deadlock on this non-recursive mutex. The first answer in
    // registration order wins.
    std::vector<CodeDescriber> list;
    {
        auto& all = describers();
        std::lock_guard lock(all.mutex);
        list = all.list;
    }
    for (CodeDescriber describe : list) {
        if (auto code = describe(error)) {
            return code;
        }
    }
    return std::nullopt;
}

// ENOENT in the generic category, for example, gives "generic:2".
std::string systemCode(const std::error_code& code) { return std::string(code.category().name()) + ":" + std::to_string(code.value()); }

}  // namespace

std::string typeName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. When it
    // fails, the mangled name is answered instead.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

void addCodeDescriber(CodeDescriber describer) {
    auto& all = describers();
    std::lock_guard lock(all.mutex);
    // Describers are compared by function address, so a repeated registration leaves the list as
    // it was.
    for (CodeDescriber known : all.list) {
        if (known == describer) {
            return;
        }
    }
    all.list.push_back(describer);
}

std::string describeFailure(const std::exception_ptr& error) {
    if (!error) {
        return "no failure";
    }
    // Only the dynamic type and the code are read; the message text never is.
    try {
        // Handler order matters: both system_error types derive from std::exception and would lose
        // their category and value if that handler came first. An error derived from them is
        // therefore never offered to the registered describers.
        std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
        return typeName(typeid(failure)) + " code " + systemCode(failure.code());
    } catch (const boost::system::system_error& failure) {
        return typeName(typeid(failure)) + " code " + std::string(failure.code().category().name()) + ":" +
               std::to_string(failure.code().value());
    } catch (const std::exception& failure) {
        std::string text = typeName(typeid(failure));
        if (auto code = registeredCode(error)) {
            text += " code " + *code;
        }
        return text;
    } catch (...) {  // not a std::exception: its type is all there is
        // The type is null for a foreign exception, one not thrown by C++ code; the text then
        // stays "unknown exception".
        const std::type_info* type = abi::__cxa_current_exception_type();
        std::string text = "unknown exception";
        if (type) {
            text += " " + typeName(*type);
        }
        if (auto code = registeredCode(error)) {
            text += " code " + *code;
        }
        return text;
    }
}

void logUnexpected(const Logger& logger, std::string_view context, const std::exception_ptr& error) noexcept {
    try {
        logger.error(std::string(context) + ": unexpected " + describeFailure(error));
    } catch (...) {  // out of memory while formatting: the line is lost, never the caller's flow
    }
}

namespace detail {

void noteFailure(const Logger& logger, std::string_view what, const std::exception_ptr& error,
                 bool documented) noexcept {
    if (!error || isCancellation(error)) {
        return;
    }
    if (!documented) {
        logUnexpected(logger, what, error);
        return;
    }
    try {
        logger.debug(std::string(what) + ": " + describeFailure(error));
    } catch (...) {  // out of memory while formatting: the line is lost, never the caller's flow
    }
}

void settleFailure(const Logger& logger, std::string_view what, Unexpected unexpected,
                   const std::exception_ptr& error, bool documented, bool ownCancellation) {
    const bool cancellation = isCancellation(error);
    // Tested before `documented`, so listing a cancellation type as documented cannot swallow the
    // task's own cancellation. `error` must not be null where it may be rethrown.
    if (cancellation && ownCancellation) {
        std::rethrow_exception(error);
    }
    if (documented || cancellation) {
        logger.debug(std::string(what) + ": " + describeFailure(error));
        return;
    }
    logUnexpected(logger, what, error);
    if (unexpected == Unexpected::rethrow) {
        std::rethrow_exception(error);
    }
}

// `error` is taken by value so the coroutine frame keeps the exception alive across the
// suspension; `logger` and the text behind `what` must outlive the await.
boost::asio::awaitable<void> settleAwaited(const Logger& logger, std::string_view what, Unexpected unexpected,
                                           std::exception_ptr error, bool documented) {
    bool ownCancellation = false;
    if (isCancellation(error)) {
        ownCancellation = co_await async::isCancelled();
    }
    settleFailure(logger, what, unexpected, error, documented, ownCancellation);
}

}  // namespace detail

boost::asio::awaitable<bool> isOwnCancellation(std::exception_ptr error) {
    // The answer is awaited into a variable: g++ 12 resumed a frame of this
    // coroutine in a state it never had when the co_await stood in the test.
    bool own = false;
    if (isCancellation(error)) {
        own = co_await async::isCancelled();
    }
    co_return own;
}

boost::asio::awaitable<void> rethrowIfOwnCancellation(std::exception_ptr error) {
    const bool own = co_await isOwnCancellation(error);
    if (own) {
        std::rethrow_exception(error);
    }
}

boost::asio::awaitable<std::exception_ptr> failureOf(boost::asio::awaitable<void> step) {
    std::exception_ptr failure;
    try {
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    // Stands after the handler because co_await is not allowed inside a catch block.
    co_await rethrowIfOwnCancellation(failure);
    co_return failure;
}

}  // namespace velthor::platform
