#pragma once
// Test helper: the exceptions raised on the calling thread so far, for tests that
// show a path ends without one. Counted in velthor_platform_tests only, by the
// unwinder hooks in raised_exceptions_test.cpp.
#include <cstddef>

namespace velthor::platform::testing {

std::size_t raisedExceptions() noexcept;

}  // namespace velthor::platform::testing
