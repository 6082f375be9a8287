// SPDX-License-Identifier: MIT
// SpscRing: a fixed-capacity queue of trivially copyable records between one producer thread and
// one consumer thread. The storage is allocated once, at construction.
// Real-time contract: push and pop are wait-free; they allocate nothing and take no lock. Only
// one thread may push and only one (other) thread may pop.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>

template <typename T> class SpscRing
{
    static_assert(std::is_trivially_copyable_v<T>, "records are copied as plain bytes");

  public:
    /// capacity: records the queue holds at most (at least 1).
    explicit SpscRing(std::size_t capacity)
        : capacity_(capacity == 0 ? 1 : capacity), slots_(std::make_unique<T[]>(capacity_))
    {
    }

    std::size_t capacity() const { return capacity_; }

    // Producer thread. False when the queue is full; the record is then not queued.
    bool push(const T& record);

    // Consumer thread. False when the queue is empty; out is then untouched.
    bool pop(T& out);

    // Either thread; a snapshot that may be stale by the time it is read.
    bool looksEmpty() const
    {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }

  private:
    // head_ and tail_ count records popped and pushed since construction (they never wrap in
    // practice: 2^64 records). Each side keeps its own copy of the other side's counter, so that
    // it reads the shared one only when the queue looks full (or empty) to it.
    static constexpr std::size_t line = 64; ///< bytes, to keep the two sides apart

    const std::size_t capacity_;
    const std::unique_ptr<T[]> slots_;
    alignas(line) std::atomic<std::size_t> tail_{0}; ///< written by the producer
    std::size_t head_seen_ = 0;                      ///< producer's copy of head_
    alignas(line) std::atomic<std::size_t> head_{0}; ///< written by the consumer
    std::size_t tail_seen_ = 0;                      ///< consumer's copy of tail_
};

// --- Inline implementations ---

template <typename T> bool SpscRing<T>::push(const T& record)
{
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_seen_ == capacity_) {
        head_seen_ = head_.load(std::memory_order_acquire);
        if (tail - head_seen_ == capacity_) {
            return false;
        }
    }
    slots_[tail % capacity_] = record;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
}

template <typename T> bool SpscRing<T>::pop(T& out)
{
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_seen_) {
        tail_seen_ = tail_.load(std::memory_order_acquire);
        if (head == tail_seen_) {
            return false;
        }
    }
    out = slots_[head % capacity_];
    head_.store(head + 1, std::memory_order_release);
    return true;
}
