#pragma once
// Core mode of the `Velthor` program, in this order:
//  1. headless preparation (no core files, standard streams on /dev/null);
//     a failure ends the process with status 1 before anything else;
//  2. the sockets the service manager handed over are taken (and its
//     variables removed) while the process has one thread;
//  3. the home directory from the password database, the private runtime
//     directory and the bundle of this executable; none: status 1, no message;
//  4. the core's services (core_services.hpp), then the archive's two crypto
//     functions installed in the realm runtime (SRP first, SSH second) before
//     any request can arrive;
//  5. the core host started (its sockets listen from here on);
//  6. the thread parked on the event loop for the life of the process: the
//     service manager or a signal ends it.

namespace velthor::app {

int runCore();

}  // namespace velthor::app
