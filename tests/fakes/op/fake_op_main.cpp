// The fake `op` executable (see fake_op.hpp).
#include "fakes/op/fake_op.hpp"

int main(int argc, char** argv) { return velthor::fakes::fake_op::main(argc, argv); }
