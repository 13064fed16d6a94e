// Runs the loopback DERP relay until standard input closes. Arguments: the
// number of nodes (default 1). Prints the region as relay map JSON on one line,
// the URL of its relay-map service on the next (a bundle's FernhopRelayMapURL
// can name it), then the CA certificate (PEM), for manual runs and scripts that
// start it beside the local services.

#include <iostream>
#include <string>

#include "fakes/relay/fake_relay.hpp"

int main(int argc, char** argv) {
    velthor::testing::FakeRelayOptions options;
    options.mapService = true;
    if (argc > 1) {
        options.nodes = static_cast<std::size_t>(std::stoul(argv[1]));
    }
    velthor::testing::FakeRelay relay(options);
    std::cout << "region " << relay.regionJSON().dump() << "\n"
              << "map " << relay.mapURL() << "\n"
              << relay.certificateAuthorityPEM() << std::flush;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
