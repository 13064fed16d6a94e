#include "http/name_resolver.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace velthor::platform::http {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class SystemNameResolver final : public NameResolver {
public:
    void lookup(std::string host, std::uint16_t port, bool numericHost, Completion done) override {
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

std::shared_ptr<NameResolver> systemNameResolver() {
    static const std::shared_ptr<NameResolver> resolver = std::make_shared<SystemNameResolver>();
    return resolver;
}

}  // namespace velthor::platform::http
