// SPDX-License-Identifier: MIT
// The velm-metrivox command line: `listen` (the default), `demo`, `devices` and `analyze`, with
// GNU-style options, --help on each command and --version. Results go to out, diagnostics to err;
// main passes std::cout and std::cerr, tests pass string streams.
// Exit codes: 0 ok, 1 runtime failure (no capture device, a server that does not answer), 2 usage.
#pragma once

#include <iosfwd>

int runCli(int argc, char** argv, std::ostream& out, std::ostream& err);
