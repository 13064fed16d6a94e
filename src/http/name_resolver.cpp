#include "http/name_resolver.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/async/continuation.hpp"

namespace velthor::http {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class SystemNameResolver final : public NameResolver {
public:
    void lookup(std::string host, std::uint16_t port, bool numericHost, Completion done) override {
        // An IP literal needs no name service: its one endpoint is the answer,
        // given here, before lookup returns, without a thread.
        boost::system::error_code literalError;
        const auto literal = asio::ip::make_address(host, literalError);
        if (!literalError) {
            done({}, Endpoints{tcp::endpoint(literal, port)});
            return;
        }
        // The thread owns its arguments and `done`; nothing else of the caller is
        // reachable from it, so it may end long after the caller has gone.
        auto work = [host = std::move(host), port, numericHost, done]() mutable {
            boost::system::error_code error;
            Endpoints endpoints;
            try {
                asio::io_context context;
                tcp::resolver resolver(context);
                const auto flags = numericHost ? tcp::resolver::numeric_host : tcp::resolver::flags();
                const auto results = resolver.resolve(host, std::to_string(port), flags, error);
                if (!error) {
                    for (const auto& entry : results) {
                        endpoints.push_back(entry.endpoint());
                    }
                }
            } catch (const std::bad_alloc&) {
                error = asio::error::no_memory;
                endpoints.clear();
            }
            done(error, std::move(endpoints));
        };
        try {
            std::thread(std::move(work)).detach();
        } catch (const std::system_error&) {
            done(asio::error::no_memory, {});  // no thread to be had
        }
    }
};

}  // namespace

boost::asio::awaitable<NameLookupResult> resolveName(NameResolver& resolver, std::string host, std::uint16_t port,
                                                     bool numericHost) {
    // The continuation may be resumed from the lookup's thread long after the
    // waiter has gone; a late resume does nothing.
    auto start = [&](platform::async::Continuation<NameLookupResult> answer) {
        auto done = [answer](boost::system::error_code error, NameResolver::Endpoints endpoints) {
            if (!error && endpoints.empty()) {
                error = boost::asio::error::host_not_found;
            }
            answer.resume(NameLookupResult{error, std::move(endpoints)});
        };
        resolver.lookup(std::move(host), port, numericHost, std::move(done));
    };
    co_return co_await platform::async::withCancellableContinuation<NameLookupResult>(std::move(start));
}

std::shared_ptr<NameResolver> systemNameResolver() {
    static const std::shared_ptr<NameResolver> resolver = std::make_shared<SystemNameResolver>();
    return resolver;
}

}  // namespace velthor::http
