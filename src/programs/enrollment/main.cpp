// The `enrollment` program: everything it does is the enrollment module's
// service entry, which never returns.
#include "enrollment/enrollment_service.hpp"

int main(int argc, char** argv) { velthor::enrollment::MacEnrollmentService::run(argc, argv); }
