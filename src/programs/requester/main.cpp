// The `requester` program: everything it does is the requester module's entry.
#include "platform/openssl_lifetime.hpp"
#include "requester/requester_main.hpp"

int main() {
    velthor::platform::keepOpenSSLUntilExit();
    return velthor::requester::runRequesterProgram();
}
