// Runs the loopback DERP relay until standard input closes. Arguments: the
// number of nodes (default 1). Prints the region as relay map JSON on one line,
// then the CA certificate (PEM), for manual runs and scripts that start it
// beside the local services.

#include <iostream>
#include <string>

#include "fakes/relay/fake_relay.hpp"

int main(int argc, char** argv) {
    velthor::testing::FakeRelayOptions options;
    if (argc > 1) {
        options.nodes = static_cast<std::size_t>(std::stoul(argv[1]));
    }
    velthor::testing::FakeRelay relay(options);
    std::cout << "region " << relay.regionJSON().dump() << "\n" << relay.certificateAuthorityPEM() << std::flush;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
