// The local realm services program (see realm_services.hpp).
#include "fakes/realm-services/realm_services.hpp"

int main(int argc, char** argv) { return velthor::testing::runLocalRealmServices(argc, argv); }
