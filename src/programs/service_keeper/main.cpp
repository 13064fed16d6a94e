// The `service-keeper` program: everything it does is the service manager's
// keeper, which returns once the service it keeps has stopped for good.
#include "platform/service_manager/service_keeper.hpp"

int main(int argc, char** argv) { return velthor::platform::runServiceKeeper(argc, argv); }
