/*
 * Checks how a retirement judges delivery attempts, with one table of errors, times and expected
 * dispositions run against a single record. The rows cover success, refusals on both sides of the
 * 4xx range, the two retried 4xx statuses, and failures of other types before and at the expiry.
 */
#include "core/approval/push_retirements.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

#include "platform/async/errors.hpp"
#include "schema/failures.hpp"

namespace velthor::core::approval {
namespace {

using Disposition = RealmPushRetirement::Disposition;
using schema::RealmRequestError;

TEST(RealmPushRetirementTest, DispositionTable) {
    // Issued at 1000 with a lifetime of 900, so it expires at 1900. The assertion stops the test
    // if that changes, since the times below depend on it.
    const auto retirement = RealmPushRetirement::make(1'000, JournalKey{"r", "https://o.test", Bytes{1}}, Bytes{7});
    ASSERT_EQ(retirement.expiresAt, 1'900);
    // The last second in which a failure is retried; one second later, at 1900, the same failure
    // finishes undelivered.
    const std::int64_t before = 1'899;
    const std::int64_t at = 1'900;

    struct Case {
        const char* name;
        std::exception_ptr error;
        std::int64_t now;
        Disposition expected;
    };
    // Asio reports an aborted operation as a system_error, a different type from TaskCancelled, so
    // both forms of cancellation have their own rows.
    const auto aborted =
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    auto rejected = [](std::int64_t status) {
        return std::make_exception_ptr(RealmRequestError::publicationRejected(status));
    };
    // 399 and 499 with 500 mark the edges of the final range. The rows at 6900, which is 1900 plus
    // 5000, show that success and 404 are not subject to the expiry.
    const std::vector<Case> cases = {
        {"success", nullptr, before, Disposition::finished(true)},
        {"success after expiry", nullptr, at + 5'000, Disposition::finished(true)},
        {"404 counts as withdrawn", rejected(404), before, Disposition::finished(true)},
        {"400", rejected(400), before, Disposition::finished(false)},
        {"401", rejected(401), before, Disposition::finished(false)},
        {"403", rejected(403), before, Disposition::finished(false)},
        {"410", rejected(410), before, Disposition::finished(false)},
        {"499", rejected(499), before, Disposition::finished(false)},
        {"408 retries", rejected(408), before, Disposition::retry()},
        {"429 retries", rejected(429), before, Disposition::retry()},
        {"500 retries", rejected(500), before, Disposition::retry()},
        {"503 retries", rejected(503), before, Disposition::retry()},
        {"399 retries", rejected(399), before, Disposition::retry()},
        {"503 at expiry", rejected(503), at, Disposition::finished(false)},
        {"another request error", std::make_exception_ptr(RealmRequestError::unavailable()), before,
         Disposition::retry()},
        {"transport failure", std::make_exception_ptr(std::runtime_error("connection reset")), before,
         Disposition::retry()},
        {"cancellation", std::make_exception_ptr(platform::async::TaskCancelled()), before, Disposition::retry()},
        {"cancellation at expiry", std::make_exception_ptr(platform::async::TaskCancelled()), at,
         Disposition::finished(false)},
        {"aborted Asio operation", aborted, before, Disposition::retry()},
        {"aborted Asio operation at expiry", aborted, at, Disposition::finished(false)},
        {"404 after expiry still counts as withdrawn", rejected(404), at + 5'000, Disposition::finished(true)},
        {"a failure that is no std::exception", std::make_exception_ptr(7), before, Disposition::retry()},
    };
    for (const auto& c : cases) {
        // The case name is printed on failure, because all rows share this one expectation.
        EXPECT_EQ(retirement.disposition(c.error, c.now), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace velthor::core::approval
