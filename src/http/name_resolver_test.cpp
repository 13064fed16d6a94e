// The system resolver: literals answered in place, names through the system's
// lookup.

#include "http/name_resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace velthor::http {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

struct Answer {
    boost::system::error_code error;
    NameResolver::Endpoints endpoints;
};

// Records the one answer of a lookup, from whichever thread gives it; the
// completion keeps the slot alive for an answer that comes after the test.
class AnswerSlot : public std::enable_shared_from_this<AnswerSlot> {
public:
    NameResolver::Completion completion() {
        return [self = shared_from_this()](boost::system::error_code error, NameResolver::Endpoints endpoints) {
            const std::lock_guard lock(self->mutex_);
            self->answer_ = Answer{error, std::move(endpoints)};
            self->ready_.notify_all();
        };
    }
    std::optional<Answer> now() {
        const std::lock_guard lock(mutex_);
        return answer_;
    }
    Answer wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return answer_.has_value(); });
        return *answer_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Answer> answer_;
};

// A literal is its own one endpoint, given before lookup returns (no thread is
// started for it), whether or not the caller said it was numeric.
TEST(SystemNameResolver, ALiteralIsAnsweredInPlaceWithItsOneEndpoint) {
    struct Case {
        const char* host;
        bool numeric;
    };
    for (const Case& c : {Case{"127.0.0.1", false}, Case{"127.0.0.1", true}, Case{"::1", false},
                          Case{"192.0.2.7", false}}) {
        SCOPED_TRACE(c.host);
        const auto slot = std::make_shared<AnswerSlot>();
        systemNameResolver()->lookup(c.host, 3478, c.numeric, slot->completion());
        const auto answer = slot->now();
        ASSERT_TRUE(answer.has_value()) << "answered later, from a thread";
        EXPECT_FALSE(answer->error);
        EXPECT_EQ(answer->endpoints, (NameResolver::Endpoints{tcp::endpoint(make_address(c.host), 3478)}));
    }
}

// A name still goes to the system's lookup, which answers for localhost without
// a name server.
TEST(SystemNameResolver, ANameIsLookedUp) {
    const auto slot = std::make_shared<AnswerSlot>();
    systemNameResolver()->lookup("localhost", 80, false, slot->completion());
    const Answer answer = slot->wait();
    ASSERT_FALSE(answer.error) << answer.error.message();
    ASSERT_FALSE(answer.endpoints.empty());
    for (const auto& endpoint : answer.endpoints) {
        EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
        EXPECT_EQ(endpoint.port(), 80);
    }
}

}  // namespace
}  // namespace velthor::http
