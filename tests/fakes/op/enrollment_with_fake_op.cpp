// The `enrollment` program as tests install it: the same entry, with the fake
// `op` as the one location of the command-line tool, trusted when it belongs
// to the user running the tests.
#include <unistd.h>

#include "enrollment/enrollment_service.hpp"

int main(int argc, char** argv) {
    velthor::enrollment::CLILocations cli;
    cli.candidates = {VELTHOR_FAKE_OP_PROGRAM};
    cli.trustedOwner = ::geteuid();
    velthor::enrollment::MacEnrollmentService::run(argc, argv, cli);
}
