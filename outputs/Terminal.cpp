// SPDX-License-Identifier: MIT
#include "Terminal.h"

#include "SpscRing.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

bool isTerminal(const std::ostream& stream)
{
    // Compared by address: a stream that is none of the three standard objects, such as a string
    // stream, counts as no terminal.
    if (&stream == &std::cout) {
        return ::isatty(STDOUT_FILENO) == 1;
    }
    return (&stream == &std::cerr || &stream == &std::clog) && ::isatty(STDERR_FILENO) == 1;
}

bool statusBesideJson(const std::ostream& out, const std::ostream& err)
{
    // isTerminal also accepts std::cout, so that is ruled out separately.
    if (!isTerminal(err) || &err == &std::cout) {
        return false;
    }
    if (&out != &std::cout) {
        return true;
    }
    using FileStatus = struct stat;
    FileStatus o{};
    FileStatus e{};
    // The same device and inode mean both descriptors lead to one terminal. If either fstat fails
    // they count as different, and the status line is shown.
    const bool same = ::fstat(STDOUT_FILENO, &o) == 0 && ::fstat(STDERR_FILENO, &e) == 0 &&
                      o.st_dev == e.st_dev && o.st_ino == e.st_ino;
    return !same;
}

StatusStyle statusStyleFromEnvironment()
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        // The first variable that is set and not empty decides alone: LC_ALL=C gives ASCII even
        // when LANG names UTF-8.
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string v(value);
        std::transform(v.begin(), v.end(), v.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool utf8 =
            v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
        return utf8 ? StatusStyle::unicode : StatusStyle::ascii;
    }
    return StatusStyle::ascii;
}

std::size_t terminalColumns(int fd)
{
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 0;
}

// One stream's queue and the thread that writes it. Shared with the thread, so that a thread left
// behind on a stream that never takes its bytes outlives the display safely.
struct LiveDisplay::Writer
{
    static constexpr std::size_t chunk_bytes = 488;
    struct Chunk
    {
        std::uint64_t after = 0; ///< write only once the other stream has written this many chunks
        std::uint32_t size = 0;
        char bytes[chunk_bytes];
    };

    explicit Writer(std::ostream& stream) : out(stream), ring(512) {}

    // The owner's thread. False (and counted) when the queue is full.
    bool push(std::string_view bytes, std::uint64_t after = 0)
    {
        // Text longer than a chunk is split: 1000 bytes become 488, 488 and 24. If the queue fills
        // midway, the chunks already queued stay, the rest is given up, and dropped grows by one
        // for the whole call.
        bool all = true;
        while (!bytes.empty()) {
            Chunk c;
            c.after = after;
            c.size = static_cast<std::uint32_t>(std::min(bytes.size(), chunk_bytes));
            std::memcpy(c.bytes, bytes.data(), c.size);
            if (!ring.push(c)) {
                dropped.fetch_add(1, std::memory_order_relaxed);
                all = false;
                break;
            }
            ++pushed;
            bytes.remove_prefix(c.size);
        }
        wake.fetch_add(1, std::memory_order_release);
        wake.notify_one();
        return all;
    }

    void run(const Writer* other)
    {
        Chunk c;
        for (;;) {
            // Read before the queue is drained: a push after the last pop changes wake, so the
            // wait below returns at once instead of sleeping through it.
            const std::uint32_t seen = wake.load(std::memory_order_acquire);
            bool wrote = false;
            while (ring.pop(c)) {
                if (other != nullptr && c.after > 0) {
                    // A message waits for the status line to be ended, but not for long.
                    for (int i = 0;
                         i < 40 && other->written.load(std::memory_order_acquire) < c.after; ++i) {
                        // 40 rounds of 5 ms: after about 200 ms the chunk is written anyway.
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                }
                if (good.load(std::memory_order_relaxed)) {
                    // Cleared so that fail() does not pick up an older error.
                    errno = 0;
                    out.write(c.bytes, c.size);
                    if (!out.good()) {
                        fail();
                    }
                }
                // Counts chunks skipped after a failure too; otherwise the other thread would wait
                // out its limit for chunks that are no longer going to be written.
                written.fetch_add(1, std::memory_order_release);
                wrote = true;
            }
            if (wrote && good.load(std::memory_order_relaxed)) {
                errno = 0;
                out.flush();
                if (!out.good()) {
                    fail();
                }
            }
            // Stopping takes effect once the queue is empty, so what was queued before close() is
            // still taken up first.
            if (stopping.load(std::memory_order_acquire) && ring.looksEmpty()) {
                done.store(true, std::memory_order_release);
                done.notify_all();
                return;
            }
            wake.wait(seen, std::memory_order_acquire);
        }
    }

    void fail()
    {
        // Stored before good is released, so a thread that sees good as false through an acquire
        // load also sees the error. EIO stands in when the stream failed without setting errno.
        error.store(errno != 0 ? errno : EIO, std::memory_order_relaxed);
        good.store(false, std::memory_order_release);
    }

    // Not owned: sharing the Writer keeps the queue alive, not the stream, which has to outlive
    // the thread.
    std::ostream& out;
    SpscRing<Chunk> ring;
    // Counts queued chunks, the same unit as written, so message() can use it as a mark to wait
    // for.
    std::uint64_t pushed = 0; ///< owner's thread only
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint32_t> wake{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> done{false};
    std::atomic<bool> good{true};
    std::atomic<int> error{0};
    std::atomic<std::uint64_t> dropped{0};
    std::thread thread;
};

LiveDisplay::LiveDisplay(std::ostream& out, std::ostream& err, DisplayMode mode, StatusStyle style)
    : out_writer_(std::make_shared<Writer>(out)), err_writer_(std::make_shared<Writer>(err)),
      mode_(mode),
      status_writer_(mode == DisplayMode::status_line ? out_writer_.get() : err_writer_.get()),
      status_fd_(mode == DisplayMode::status_line ? STDOUT_FILENO : STDERR_FILENO), status_(style)
{
    std::shared_ptr<Writer> o = out_writer_;
    std::shared_ptr<Writer> e = err_writer_;
    // Each thread holds a share of its own Writer. Only the second one is given the other to wait
    // on, so the two cannot end up waiting for each other.
    o->thread = std::thread([o] { o->run(nullptr); });
    e->thread = std::thread([e, o] { e->run(o.get()); });
}

LiveDisplay::~LiveDisplay()
{
    close();
}

void LiveDisplay::frame(const ToldFrame& frame, std::span<const Event> events)
{
    if (closed_) {
        return;
    }
    if (jsonLines()) {
        for (const Event& event : events) {
            char line[event_json_max];
            const std::size_t n = formatEventJson(event, line, sizeof line);
            out_writer_->push({line, n});
        }
    }
    if (statusLine()) {
        // Reads the width on the first frame, then after half a second of frame time or when that
        // time jumps back, so a resize is picked up without a system call on every frame.
        if (columns_checked_s_ < 0.0 || frame.time_s - columns_checked_s_ >= 0.5 ||
            frame.time_s < columns_checked_s_) {
            columns_checked_s_ = frame.time_s;
            status_.setColumns(terminalColumns(status_fd_));
        }
        const std::string_view bytes = status_.update(frame);
        if (status_.changed()) {
            status_writer_->push(bytes);
        }
    }
}

// Has to be called on the same thread as frame(): both push to out_writer_, and its ring allows
// one producer.
void LiveDisplay::jsonLine(std::string_view line)
{
    if (jsonLines() && !closed_) {
        out_writer_->push(line);
        out_writer_->push("\n");
    }
}

void LiveDisplay::message(std::string_view line)
{
    if (closed_) {
        return;
    }
    finish();
    // Taken after finish(), so the mark covers the bytes that end the status line. With 7 chunks
    // queued there so far, the message is held until 7 are written or the wait runs out.
    const std::uint64_t after = out_writer_->pushed;
    err_writer_->push(line, after);
    err_writer_->push("\n", after);
}

void LiveDisplay::finish()
{
    if (!statusLine() || closed_) {
        return;
    }
    const std::string_view bytes = status_.finish();
    if (!bytes.empty()) {
        status_writer_->push(bytes);
    }
}

void LiveDisplay::close(int patience_ms)
{
    if (closed_) {
        return;
    }
    // From here on finish() does nothing, and close() does not end the status line itself, so a
    // caller that wants it ended has to call finish() first.
    closed_ = true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(patience_ms, 0));
    // Both are told to stop before either is waited for, so they drain side by side. The deadline
    // is shared: if the first takes 900 of 1000 ms, the second has 100 left.
    for (Writer* w : {out_writer_.get(), err_writer_.get()}) {
        w->stopping.store(true, std::memory_order_release);
        w->wake.fetch_add(1, std::memory_order_release);
        w->wake.notify_one();
    }
    for (Writer* w : {out_writer_.get(), err_writer_.get()}) {
        while (!w->done.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (w->done.load(std::memory_order_acquire)) {
            w->thread.join();
        } else {
            w->thread.detach(); // stuck on a stream that takes nothing: it owns its share
        }
    }
}

bool LiveDisplay::outputGood() const
{
    // Pairs with the release in fail(): once this returns false, outputErrno() gives the error;
    // until a failure that is 0.
    return out_writer_->good.load(std::memory_order_acquire);
}

int LiveDisplay::outputErrno() const
{
    return out_writer_->error.load(std::memory_order_relaxed);
}

std::uint64_t LiveDisplay::dropped() const
{
    // Adds up the push calls that lost bytes on either stream, not the chunks or bytes lost.
    return out_writer_->dropped.load(std::memory_order_relaxed) +
           err_writer_->dropped.load(std::memory_order_relaxed);
}
