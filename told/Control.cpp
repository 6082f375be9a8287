// SPDX-License-Identifier: MIT
#include "Control.h"

#include <bit>

// Names controls and their origins as fixed text, and carries controls from many producer threads
// to one consumer through a ring of slots. push() claims a position, fills its slot and then
// publishes it through the slot's sequence number; pop() waits for nothing, copies the control out
// and frees the slot for the next lap.
std::string_view controlName(ControlKind kind)
{
    switch (kind) {
    case ControlKind::tap:
        return "tap";
    case ControlKind::factor:
        return "factor";
    case ControlKind::nudge_bpm:
        return "nudge";
    case ControlKind::nudge_phase:
        return "nudge_phase";
    case ControlKind::resync:
        return "resync";
    case ControlKind::hold:
        return "hold";
    case ControlKind::toggle_hold:
        return "toggle_hold";
    case ControlKind::automatic:
        return "auto";
    case ControlKind::manual_bpm:
        return "bpm";
    case ControlKind::offset:
        return "offset";
    case ControlKind::quit:
        return "quit";
    }
    return "unknown";
}

std::string_view originName(ControlOrigin origin)
{
    switch (origin) {
    case ControlOrigin::keyboard:
        return "keyboard";
    case ControlOrigin::osc:
        return "osc";
    case ControlOrigin::web:
        return "web";
    case ControlOrigin::test:
        return "test";
    }
    return "unknown";
}

ControlQueue::ControlQueue(std::size_t capacity)
{
    // A power of two lets pos & mask_ stand in for a modulo: 100 becomes 128, and 0 or 1 becomes
    // 2.
    const std::size_t size = std::bit_ceil(capacity < 2 ? std::size_t{2} : capacity);
    slots_ = std::make_unique<Slot[]>(size);
    mask_ = size - 1;
    for (std::size_t i = 0; i < size; ++i) {
        slots_[i].sequence.store(i, std::memory_order_relaxed);
    }
}

bool ControlQueue::push(const Control& control)
{
    std::size_t pos = enqueue_.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = slots_[pos & mask_];
        const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
        // Zero means the slot is free for this position, negative that it still holds last lap's
        // control, positive that another producer took it. With 4 slots, position 4 finds sequence
        // 1 (full) until pop() stores 4.
        const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                slot.control = control;
                // Release publishes the copied control; pop() must not see the new sequence before
                // the data.
                slot.sequence.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false; // full
        } else {
            pos = enqueue_.load(std::memory_order_relaxed);
        }
    }
}

bool ControlQueue::pop(Control& control)
{
    const std::size_t pos = dequeue_.load(std::memory_order_relaxed);
    Slot& slot = slots_[pos & mask_];
    const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
    // Also true while a producer has claimed the slot but not yet published it.
    if (static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1) < 0) {
        return false; // empty
    }
    control = slot.control;
    slot.sequence.store(pos + mask_ + 1, std::memory_order_release);
    dequeue_.store(pos + 1, std::memory_order_relaxed);
    return true;
}
