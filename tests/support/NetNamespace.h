// SPDX-License-Identifier: MIT
// NetNamespace: runs a test program inside a network namespace of its own, so that what it sends
// (Ableton Link's multicast discovery) never reaches the machine's own network. The program's main
// calls enterOwnNetworkNamespace first: it re-executes the program under `unshare -n` (as root) or
// `unshare -rn` (unprivileged) and brings the namespace's loopback up; where no namespace can be
// made, the program runs here and networkNamespaceProblem() says why, for the tests to skip.
#pragma once

#include <string>

// Re-executes the program in a namespace (and does not return), or returns: then run the tests in
// this process (inside the namespace, or where none could be made).
void enterOwnNetworkNamespace(int argc, char** argv);

// Empty inside a namespace of our own with loopback up; else why there is none.
const std::string& networkNamespaceProblem();
