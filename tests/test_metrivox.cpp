// SPDX-License-Identifier: MIT
#include "Metrivox.h"
