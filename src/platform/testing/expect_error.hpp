#pragma once
// Test helper: runs an operation that must fail with a given typed platform error case.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace velthor::platform::testing {

// Fails the test unless `operation` throws `Error` whose code() is `code`; hands back
// the caught error so that callers can look at more of it (systemError()).
template <typename Error, typename Operation>
std::optional<Error> expectError(Operation&& operation, decltype(std::declval<const Error&>().code()) code,
                                 const std::string& context = {}) {
    try {
        operation();
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), code) << context << ": " << error.what();
        return error;
    }
    ADD_FAILURE() << "no error: " << context;
    return std::nullopt;
}

}  // namespace velthor::platform::testing
