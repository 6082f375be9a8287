// SPDX-License-Identifier: MIT
#include "ModuleClaim.h"

#include <atomic>

namespace velm {

namespace {

// One flag per process: it lives where the module state lives, in the shared library.
std::atomic<bool> module_taken{false};

} // namespace

ModuleClaim::ModuleClaim() : held_(!module_taken.exchange(true)) {}

ModuleClaim::~ModuleClaim()
{
    if (held_) {
        module_taken.store(false);
    }
}

ModuleClaim::ModuleClaim(ModuleClaim&& other) noexcept : held_(other.held_)
{
    other.held_ = false;
}

} // namespace velm
