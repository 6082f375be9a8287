// SPDX-License-Identifier: MIT
#include "PulseServer.h"
