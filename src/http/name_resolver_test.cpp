// The system resolver: IP literals are answered in place, names on a thread.

#include "http/name_resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <future>
#include <optional>
#include <string>
#include <thread>

namespace velthor::http {
namespace {

namespace asio = boost::asio;

struct Answer {
    boost::system::error_code error;
    NameResolver::Endpoints endpoints;
    std::thread::id thread;
};

// An IP literal is its own answer: the one endpoint, given on the calling
// thread before lookup returns, whether or not the caller said it is numeric.
TEST(SystemNameResolverTest, AnIPLiteralIsAnsweredAtOnceOnTheCallingThread) {
    const struct {
        std::string host;
        bool numericHost;
    } cases[] = {{"127.0.0.1", false}, {"127.0.0.1", true}, {"::1", false}, {"fd00::2", true}};
    for (const auto& c : cases) {
        std::optional<Answer> answer;
        systemNameResolver()->lookup(c.host, 7000, c.numericHost,
                                     [&](boost::system::error_code error, NameResolver::Endpoints endpoints) {
                                         answer = Answer{error, std::move(endpoints), std::this_thread::get_id()};
                                     });
        ASSERT_TRUE(answer.has_value()) << c.host;
        EXPECT_FALSE(answer->error) << c.host;
        EXPECT_EQ(answer->thread, std::this_thread::get_id()) << c.host;
        ASSERT_EQ(answer->endpoints.size(), 1u) << c.host;
        EXPECT_EQ(answer->endpoints.front().address(), asio::ip::make_address(c.host)) << c.host;
        EXPECT_EQ(answer->endpoints.front().port(), 7000) << c.host;
    }
}

// A name still goes to the system's resolver, on a thread of its own; a host
// that claims to be numeric and is no literal fails there as before.
TEST(SystemNameResolverTest, ANameIsLookedUpOnAThreadOfItsOwn) {
    const struct {
        std::string host;
        bool numericHost;
        bool found;
    } cases[] = {{"localhost", false, true}, {"localhost", true, false}};
    for (const auto& c : cases) {
        std::promise<Answer> promise;
        auto answered = promise.get_future();
        systemNameResolver()->lookup(c.host, 443, c.numericHost,
                                     [&promise](boost::system::error_code error, NameResolver::Endpoints endpoints) {
                                         promise.set_value(Answer{error, std::move(endpoints), std::this_thread::get_id()});
                                     });
        const Answer answer = answered.get();
        EXPECT_NE(answer.thread, std::this_thread::get_id()) << c.host;
        EXPECT_EQ(!answer.error && !answer.endpoints.empty(), c.found) << c.host << ": " << answer.error.message();
        for (const auto& endpoint : answer.endpoints) {
            EXPECT_TRUE(endpoint.address().is_loopback()) << c.host;
            EXPECT_EQ(endpoint.port(), 443) << c.host;
        }
    }
}

}  // namespace
}  // namespace velthor::http
