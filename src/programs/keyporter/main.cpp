// The `keyporter` program: everything it does is the SSH agent module's entry,
// which returns only when the agent cannot start.
#include "sshagent/ssh_adapter_runtime.hpp"

int main() { return velthor::sshagent::runKeyporter(); }
