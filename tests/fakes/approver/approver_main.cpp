// The approver stand-in (see approver_tool.hpp).
#include "fakes/approver/approver_tool.hpp"

int main(int argc, char** argv) { return velthor::testing::approver::runApprover(argc, argv); }
