// The `requester` program: everything it does is the requester module's entry.
#include "requester/requester_main.hpp"

int main() { return velthor::requester::runRequesterProgram(); }
