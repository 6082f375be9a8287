// SPDX-License-Identifier: MIT
#include "Cli.h"

#include <iostream>

// Runs the command line on the standard streams; runCli's result becomes the exit code.
int main(int argc, char** argv)
{
    return runCli(argc, argv, std::cout, std::cerr);
}
