// SPDX-License-Identifier: MIT
// The worker pool: real forked processes and pipes. Output in job order whatever the timing,
// workers that die reported as their job's failure, large outputs of waiting jobs kept whole,
// the limit on workers at once, and the same results when the jobs run in this process.
#include "WorkerPool.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

struct Recorded
{
    std::vector<std::string> log; ///< "out 3: text", "err 3: text", "end 3 ok", "end 3 failed: why"
    std::vector<std::pair<std::size_t, std::int64_t>> progress;
};

WorkerEvents recordInto(Recorded& r)
{
    WorkerEvents e;
    e.out = [&r](std::size_t j, std::string_view t) {
        r.log.push_back("out " + std::to_string(j) + ": " + std::string(t));
    };
    e.err = [&r](std::size_t j, std::string_view t) {
        r.log.push_back("err " + std::to_string(j) + ": " + std::string(t));
    };
    e.finished = [&r](std::size_t j, bool ok, std::string_view crash) {
        r.log.push_back("end " + std::to_string(j) + (ok ? " ok" : " failed") +
                        (crash.empty() ? "" : ": " + std::string(crash)));
    };
    e.progress = [&r](std::size_t j, std::int64_t done, std::int64_t) {
        if (j != static_cast<std::size_t>(-1)) {
            r.progress.emplace_back(j, done);
        }
    };
    return e;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// Found by gtest through the enum's namespace.
void PrintTo(WorkerMode mode, std::ostream* os)
{
    *os << (mode == WorkerMode::processes ? "processes" : "in process");
}

namespace {

using WorkerModes = RowTable<WorkerMode>;

// Later jobs finish first; the messages still come out job by job, each job's in its own order.
TEST_P(WorkerModes, DeliverInJobOrderWhateverTheTiming)
{
    Recorded r;
    const std::size_t jobs = 8;
    const std::size_t failed = runWorkers(
        jobs, 4,
        [](std::size_t j, WorkerChannel& ch) {
            sleepMs(static_cast<int>((jobs - j) * 15));
            ch.out("a" + std::to_string(j));
            ch.err("e" + std::to_string(j));
            ch.progress(static_cast<std::int64_t>(j) * 10, 100);
            ch.out("b" + std::to_string(j));
            return j % 3 != 1;
        },
        recordInto(r), GetParam());
    std::vector<std::string> want;
    std::size_t want_failed = 0;
    for (std::size_t j = 0; j < jobs; ++j) {
        const std::string n = std::to_string(j);
        want.push_back("out " + n + ": a" + n);
        want.push_back("err " + n + ": e" + n);
        want.push_back("out " + n + ": b" + n);
        want.push_back("end " + n + (j % 3 != 1 ? " ok" : " failed"));
        want_failed += j % 3 == 1 ? 1 : 0;
    }
    EXPECT_EQ(r.log, want);
    EXPECT_EQ(failed, want_failed);
    ASSERT_EQ(r.progress.size(), jobs);
    for (const auto& [j, done] : r.progress) {
        EXPECT_EQ(done, static_cast<std::int64_t>(j) * 10);
    }
}

// A job's output larger than what is kept in memory, while it waits for an earlier job.
TEST_P(WorkerModes, KeepALargeOutputWholeUntilItsTurn)
{
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) {
        big += "line " + std::to_string(i) + " of a long trace\n";
    }
    std::string got;
    WorkerEvents e;
    std::vector<std::size_t> order;
    e.out = [&](std::size_t j, std::string_view t) {
        if (order.empty() || order.back() != j) {
            order.push_back(j);
        }
        if (j == 1) {
            got.append(t);
        }
    };
    const std::size_t failed = runWorkers(
        3, 3,
        [&big](std::size_t j, WorkerChannel& ch) {
            if (j == 0) {
                sleepMs(200);
                ch.out("first");
                return true;
            }
            for (std::size_t pos = 0; pos < big.size(); pos += 1000) {
                ch.out(std::string_view(big).substr(pos, 1000));
            }
            return true;
        },
        e, GetParam());
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_TRUE(got == big) << "got " << got.size() << " bytes of " << big.size();
}

INSTANTIATE_TEST_SUITE_P(Modes,
                         WorkerModes,
                         ::testing::Values(WorkerMode::processes, WorkerMode::in_process),
                         [](const ::testing::TestParamInfo<WorkerMode>& p) {
                             return p.param == WorkerMode::processes ? "Processes" : "InProcess";
                         });

// Workers that end without a result are their job's failure, told why; the others go on.
TEST(WorkerPool, ReportsAWorkerThatDiesAsItsJobsFailure)
{
    Recorded r;
    const std::size_t failed = runWorkers(
        5, 2,
        [](std::size_t j, WorkerChannel& ch) -> bool {
            ch.out("start " + std::to_string(j));
            ch.flush();
            switch (j) {
            case 1:
                ::raise(SIGKILL);
                break;
            case 2:
                ::_exit(3);
            case 3:
                throw std::runtime_error("out of the job");
            default:
                break;
            }
            return true;
        },
        recordInto(r));
    EXPECT_EQ(failed, 3u);
    EXPECT_EQ(r.log,
              (std::vector<std::string>{
                  "out 0: start 0", "end 0 ok", "out 1: start 1",
                  "end 1 failed: killed by signal 9 (Killed)", "out 2: start 2",
                  "end 2 failed: exited with status 3 before reporting a result", "out 3: start 3",
                  "end 3 failed: exited with status 70 before reporting a result", "out 4: start 4",
                  "end 4 ok"}));
}

// A message cut off by the worker's death is dropped whole, never delivered in part.
TEST(WorkerPool, DropsAMessageCutOffByTheWorkersDeath)
{
    Recorded r;
    runWorkers(
        1, 1,
        [](std::size_t, WorkerChannel& ch) -> bool {
            ch.out("whole");
            ch.flush();
            // A header that promises 100 bytes, then 3 of them.
            const char partial[] = {'o', 100, 0, 0, 0, 'a', 'b', 'c'};
            if (::write(ch.descriptor(), partial, sizeof partial) !=
                static_cast<ssize_t>(sizeof partial)) {
                return false;
            }
            ::_exit(0);
        },
        recordInto(r));
    EXPECT_EQ(r.log,
              (std::vector<std::string>{
                  "out 0: whole", "end 0 failed: exited with status 0 before reporting a result"}));
}

// No more than `parallel` workers run at once, counted in memory the workers share.
TEST(WorkerPool, RunsAtMostTheGivenNumberAtOnce)
{
    void* shared = ::mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* counters = new (shared) std::atomic<int>[2] {};
    std::atomic<int>& now = counters[0];
    std::atomic<int>& most = counters[1];
    Recorded r;
    const std::size_t failed = runWorkers(
        9, 3,
        [&](std::size_t, WorkerChannel&) {
            const int running = ++now;
            int seen = most.load();
            while (running > seen && !most.compare_exchange_weak(seen, running)) {
            }
            sleepMs(40);
            --now;
            return true;
        },
        recordInto(r));
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(most.load(), 3);
    ::munmap(shared, 2 * sizeof(std::atomic<int>));
}

// A stop while two jobs hang: the results sent before it are all handed on, in order, even one
// that finished after a hanging job; the hanging workers are killed and their jobs named, once
// each, as not run, not as crashes. Jobs 0, 1 and 3 send their results before the stop is asked.
TEST(WorkerPool, AStopKeepsEverySentResultAndNamesTheJobsLeft)
{
    void* shared = ::mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* counters = new (shared) std::atomic<int>[2] {};
    std::atomic<int>& sent = counters[0]; ///< results of jobs 0 and 1 in their pipes
    std::atomic<int>& stop = counters[1];
    Recorded r;
    WorkerEvents events = recordInto(r);
    events.stop = [&] { return stop.load() == 1; };
    events.not_run = [&r](std::size_t j) { r.log.push_back("not run " + std::to_string(j)); };
    const std::size_t failed = runWorkers(
        5, 4,
        [&](std::size_t j, WorkerChannel& ch) {
            if (j == 2 || j == 4) {
                for (;;) {
                    ::pause(); // until killed
                }
            }
            ch.out("a" + std::to_string(j));
            ch.result(true); // in the pipe before the counters say so
            if (j == 3) {
                while (sent.load() < 2) {
                    sleepMs(1);
                }
                stop.store(1);
            } else {
                ++sent;
            }
            return true;
        },
        events);
    EXPECT_EQ(failed, 2u);
    const std::vector<std::string> expected{"out 0: a0", "end 0 ok",  "out 1: a1", "end 1 ok",
                                            "not run 2", "out 3: a3", "end 3 ok",  "not run 4"};
    EXPECT_EQ(r.log, expected);
    ::munmap(shared, 2 * sizeof(std::atomic<int>));
}

// A stop asked before anything ran: no job starts, each is named as not run.
TEST(WorkerPool, AStopBeforeTheStartRunsNothing)
{
    Recorded r;
    WorkerEvents events = recordInto(r);
    events.stop = [] { return true; };
    events.not_run = [&r](std::size_t j) { r.log.push_back("not run " + std::to_string(j)); };
    std::atomic<int> ran{0};
    const std::size_t failed = runWorkers(
        3, 2,
        [&](std::size_t, WorkerChannel&) {
            ++ran;
            return true;
        },
        events, WorkerMode::in_process);
    EXPECT_EQ(failed, 3u);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(r.log, (std::vector<std::string>{"not run 0", "not run 1", "not run 2"}));
}

} // namespace
