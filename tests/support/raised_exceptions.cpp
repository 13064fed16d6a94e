// The counter behind platform/testing/raised_exceptions.hpp, linked into the
// test programs that use it (never into a program users run).
#include "platform/testing/raised_exceptions.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <cstring>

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

}  // namespace velthor::platform::testing
