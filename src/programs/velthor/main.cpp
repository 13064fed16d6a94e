// The `Velthor` program: everything it does is the entry module's.
#include "platform/openssl_lifetime.hpp"
#include "programs/velthor/program_entry.hpp"

int main(int argc, char** argv) {
    velthor::platform::keepOpenSSLUntilExit();
    return velthor::programs::velthor::runVelthor(argc, argv);
}
