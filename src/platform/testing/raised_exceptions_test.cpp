#include "platform/testing/raised_exceptions.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

namespace velthor::platform::testing {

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
