// SPDX-License-Identifier: MIT
#include "Metrivox.h"

// Ignores both arguments and leaves every member, including the votes, unchanged.
void Metrivox::process(float, const std::vector<float>&) {}
