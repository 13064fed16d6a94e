// The `keyporter` program: everything it does is the SSH agent module's entry,
// which returns only when the agent cannot start.
#include "platform/openssl_lifetime.hpp"
#include "sshagent/ssh_adapter_runtime.hpp"

int main() {
    velthor::platform::keepOpenSSLUntilExit();
    return velthor::sshagent::runKeyporter();
}
