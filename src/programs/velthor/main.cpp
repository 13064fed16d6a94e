// The `Velthor` program: everything it does is the entry module's.
#include "programs/velthor/program_entry.hpp"

int main(int argc, char** argv) { return velthor::programs::velthor::runVelthor(argc, argv); }
