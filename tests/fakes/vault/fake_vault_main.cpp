// Runs the 1Password server stand-in until standard input closes. Prints its
// port, its service-account token and its CA certificate (PEM) on standard
// output, for manual runs and scripts that start it beside the local services.

#include <iostream>
#include <string>

#include "fakes/vault/fake_vault.hpp"

int main() {
    velthor::testing::FakeVault vault;
    std::cout << "port " << vault.port() << "\n"
              << "signInAddress " << vault.signInAddress() << "\n"
              << "token " << vault.token() << "\n"
              << vault.certificateAuthorityPEM() << std::flush;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
