// main() of every unit test executable. A test that skips (GTEST_SKIP: a tool
// or the shared test data is missing) must not pass CI unnoticed: with CI=true
// in the environment any skip fails the run; elsewhere the run exits 77, which
// CTest reports as skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

namespace {

constexpr int kSkippedExitCode = 77;

bool runningInCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const int skipped = testing::UnitTest::GetInstance()->skipped_test_count();
    if (result != 0 || skipped == 0) return result;
    if (runningInCi()) {
        std::cerr << "FAILED: " << skipped << " test(s) skipped; under CI=true a skip is a failure\n";
        return EXIT_FAILURE;
    }
    return kSkippedExitCode;
}
