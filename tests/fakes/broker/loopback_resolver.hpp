#pragma once
// A name resolver for tests of clients that talk to a named service: every name
// resolves to 127.0.0.1 on the given port, whatever port the URL names. The URL's
// host still goes out as SNI and in "Host", and the server's certificate must
// still name it, so a loopback stand-in can play a service such as a 1Password
// account without loosening the client's checks.

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <string>

#include "http/name_resolver.hpp"

namespace velthor::testing {

class LoopbackResolver final : public http::NameResolver {
public:
    explicit LoopbackResolver(std::uint16_t port) : port_(port) {}

    void lookup(std::string, std::uint16_t, bool, Completion done) override {
        done({}, Endpoints{{boost::asio::ip::address_v4::loopback(), port_}});
    }

private:
    std::uint16_t port_;
};

}  // namespace velthor::testing
