// SPDX-License-Identifier: MIT
// AllocationCounter: replaces the global operator new and delete of a test program so that a test
// can show that a call allocates nothing: compare allocationCount() before and after it.
// Include it in exactly one source file of a test program: it defines the replaced operators.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

inline std::atomic<std::size_t> allocation_count{0};

// Allocations made so far in this program, by any thread.
inline std::size_t allocationCount()
{
    return allocation_count.load(std::memory_order_relaxed);
}

// Out of line, so that GCC does not pair an inlined free() with a new-expression and warn.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
