#include "platform/testing/raised_exceptions.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unwind.h>

#include <cstring>
#include <exception>
#include <stdexcept>

// A throw, a `throw;` and std::rethrow_exception (which carries an exception
// from one coroutine frame to its awaiter) all start unwinding with
// _Unwind_RaiseException. The program's own definition comes first in the
// dynamic lookup: it counts and hands over to the next definition (the
// sanitizer's, or the unwinder's).
namespace {

thread_local std::size_t raisedOnThisThread = 0;

template <class Function>
Function nextDefinition(const char* name) {
    Function next = nullptr;
    void* found = ::dlsym(RTLD_NEXT, name);
    std::memcpy(&next, &found, sizeof next);
    return next;
}

}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
    using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const auto next = nextDefinition<Raise>("_Unwind_RaiseException");
    ++raisedOnThisThread;
    return next(exception);
}

namespace velthor::platform::testing {

std::size_t raisedExceptions() noexcept { return raisedOnThisThread; }

namespace {

TEST(RaisedExceptions, EveryWayOfRaisingIsCountedAndNothingElse) {
    const auto start = raisedExceptions();
    std::exception_ptr kept;
    try {
        throw std::runtime_error("first");
    } catch (const std::runtime_error&) {
        kept = std::current_exception();
    }
    EXPECT_EQ(raisedExceptions() - start, 1u);
    try {
        try {
            std::rethrow_exception(kept);
        } catch (const std::runtime_error&) {
            throw;
        }
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(raisedExceptions() - start, 3u);
    const auto made = std::make_exception_ptr(std::logic_error("not thrown"));
    EXPECT_TRUE(made);
    EXPECT_EQ(raisedExceptions() - start, 3u);
}

}  // namespace
}  // namespace velthor::platform::testing
