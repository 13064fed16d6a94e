#pragma once
// Test helper: the exceptions raised on the calling thread so far, for tests that
// show a path ends without one. Counted by a hook on the unwinder in
// tests/support/raised_exceptions.cpp: only a test program that links
// velthor_raised_exceptions has it.
#include <cstddef>

namespace velthor::platform::testing {

std::size_t raisedExceptions() noexcept;

}  // namespace velthor::platform::testing
