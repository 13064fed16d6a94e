// The `bellhop` program: one push on standard input, its content on standard
// output; everything it does is the bellhop module's entry.
#include <unistd.h>

#include "bellhop/bellhop_program.hpp"

int main() { return velthor::bellhop::runBellhop(STDIN_FILENO, STDOUT_FILENO); }
