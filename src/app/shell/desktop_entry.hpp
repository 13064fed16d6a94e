#pragma once
// The desktop app: what bin/Velthor runs without --core.
//
// runDesktopApp, in this order:
//  1. one app per user: a later launch tells the running app to activate and
//     ends with 0 at once (no display needed); when the control socket cannot
//     be set up the app runs without it (a line on standard error);
//  2. without a display for the Qt platform (process/display.hpp): one line
//     "no display: <reason>" on standard error, the control socket removed,
//     status 1;
//  3. SIGTERM, SIGINT and SIGHUP are turned into the termination path;
//  4. the Qt application (closing the last window never quits), the GUI
//     executor, the core start through the core's lifecycle (when the program
//     runs from a bundle), the process-wide store (AppSession, with the
//     QClipboard client installed and the presentation catalog opened first),
//     and the shell (DesktopShell) launched;
//  5. the event loop runs until the termination path quits it (a signal, the
//     presence's Quit); the shell is torn down, then the store, then the
//     executor, and the socket files the app bound (the control socket, the
//     push inbox) are removed; the answer is the event loop's status (0).

namespace velthor::app::shell {

int runDesktopApp(int argc, char** argv);

}  // namespace velthor::app::shell
