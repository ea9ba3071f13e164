// The zel program: runs the application in the working directory (or in the folder given).
#include "host/host.h"

int main(int argc, char** argv) { return zel::run_program(argc, argv); }
