// The receipt the coordinator sends for the card: one reportPresentation
// request in the UI role with a 5-second deadline.

#include <gtest/gtest.h>

#include "app/notch/notch_presentations.hpp"
#include "protocol/realm_request.hpp"
#include "platform/async/test_loop.hpp"

namespace velthor::app::notch {
namespace {
namespace notch_presentations_test {

// Runs the sender against a fake core call that records its arguments, then decodes the recorded
// bytes to compare the request itself rather than its encoding.
TEST(NotchPresentationsTest, TheReceiptIsOneReportPresentationRequest) {
    platform::async::TestLoop loop;
    std::vector<base::Bytes> requests;
    std::vector<std::optional<platform::async::Clock::Duration>> deadlines;
    std::vector<protocol::MacCoreClientRole> roles;
    auto send = presentationReceiptSender(
        [&](base::Bytes request, std::optional<platform::async::Clock::Duration> timeout,
            protocol::MacCoreClientRole role) -> boost::asio::awaitable<base::Bytes> {
            requests.push_back(std::move(request));
            deadlines.push_back(timeout);
            roles.push_back(role);
            // An empty reply is enough, since the receipt reads nothing from it.
            co_return base::Bytes{};
        });
    // The id and the digest have the same length but different fill bytes, so swapping them would
    // fail the comparison.
    const Identity identity{base::Bytes(32, 1), base::Bytes(32, 2)};
    loop.run(send(activity::RealmPresentationCoordinator::Observation{std::string(kNotchSurface), identity}));
    // Stops the test before the first elements are read. The three vectors grow together, so this
    // one size covers them all.
    ASSERT_EQ(requests.size(), 1u);
    const auto decoded = protocol::MacRealmRequest::decode(requests[0]);
    EXPECT_EQ(decoded, protocol::MacRealmRequest(protocol::realm_operation::ReportPresentation{identity.requestID,
                                                                                      identity.digest}));
    EXPECT_EQ(deadlines[0], std::optional<platform::async::Clock::Duration>(std::chrono::seconds(5)));
    EXPECT_EQ(roles[0], protocol::MacCoreClientRole::ui);
}

}  // namespace notch_presentations_test
}  // namespace
}  // namespace velthor::app::notch
