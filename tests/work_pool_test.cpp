// SPDX-License-Identifier: MIT
#include "base/work_pool.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <gtest/gtest.h>

#include "output/exr_output.h"

namespace {

// Every task runs once, whatever the number of threads; on the calling
// thread with none, on the workers and the thread that waits with some.
TEST(WorkPool, RunsEveryTaskOnceOnTheThreadsItHas)
{
    for (const unsigned threads : {0u, 1u, 2u, 7u}) {
        SCOPED_TRACE(threads);
        Work_Pool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        std::vector<std::atomic<int>> runs(500);
        std::mutex lock;
        std::set<std::thread::id> seen;
        {
            Work_Group group;
            for (size_t i = 0; i < runs.size(); ++i)
                pool.add(group, [&, i] {
                    ++runs[i];
                    const std::lock_guard<std::mutex> hold(lock);
                    seen.insert(std::this_thread::get_id());
                });
            pool.wait(group);
        }
        for (const std::atomic<int> &count : runs)
            EXPECT_EQ(count.load(), 1);
        if (threads == 0)
            EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
        else
            EXPECT_LE(seen.size(), threads + 1);
    }
}

// The output's signal handlers run on the calling thread alone: the
// workers block every signal that can be blocked.
TEST(WorkPool, WorkersTakeNoSignals)
{
    Work_Pool pool(3);
    std::atomic<int> open_to_signals{0}, on_workers{0};
    Work_Group group;
    for (int i = 0; i < 3; ++i) {
        pool.add(group, [&] {
            sigset_t mask;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGUSR1, SIGALRM})
                if (!sigismember(&mask, signal))
                    ++open_to_signals;
            ++on_workers;
        });
        // Taken by a worker before the next, never by the waiting thread.
        while (on_workers.load() <= i)
            std::this_thread::yield();
    }
    pool.wait(group);
    EXPECT_EQ(on_workers.load(), 3);
    EXPECT_EQ(open_to_signals.load(), 0);
    // The caller's own mask is as it was.
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGINT));
}

// A group waits for its own tasks only, throws again the exception a task
// let out, and the pool goes on with the next tasks.
TEST(WorkPool, GroupsWaitForTheirTasksAndTellAFailure)
{
    Work_Pool pool(2);
    std::atomic<bool> release{false};
    std::atomic<int> slow_done{0};
    Work_Group slow;
    pool.add(slow, [&] {
        while (!release)
            std::this_thread::yield();
        ++slow_done;
    });
    Work_Group failing;
    for (int i = 0; i < 5; ++i)
        pool.add(failing, [i] {
            if (i == 3)
                throw std::runtime_error("task 3");
        });
    try {
        pool.wait(failing);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &failure) {
        EXPECT_STREQ(failure.what(), "task 3");
    }
    EXPECT_EQ(slow_done.load(), 0);  // the other group's task still runs
    pool.wait(failing);                   // told once
    release = true;
    pool.wait(slow);
    EXPECT_EQ(slow_done.load(), 1);
    std::atomic<int> after{0};
    Work_Group next;
    pool.add(next, [&] { ++after; });
    pool.wait(next);
    EXPECT_EQ(after.load(), 1);
}

// Fewer threads: the tasks added before still run, and the later ones on
// at most as many threads as allowed.
TEST(WorkPool, LimitsItsThreads)
{
    Work_Pool pool(6);
    std::atomic<int> runs{0};
    Work_Group group;
    for (int i = 0; i < 50; ++i)
        pool.add(group, [&] { ++runs; });
    pool.limit_threads(2);
    EXPECT_EQ(runs.load(), 50);
    EXPECT_EQ(pool.threads(), 2u);
    pool.limit_threads(0);
    EXPECT_EQ(pool.threads(), 1u);
    pool.limit_threads(4);  // never more than before
    EXPECT_EQ(pool.threads(), 1u);
    // One worker: the tasks run one at a time beside the waiting thread.
    std::mutex lock;
    std::set<std::thread::id> workers;
    std::atomic<int> inside{0}, most{0};
    const std::thread::id caller = std::this_thread::get_id();
    for (int i = 0; i < 40; ++i)
        pool.add(group, [&] {
            const bool on_worker = std::this_thread::get_id() != caller;
            const int now = on_worker ? ++inside : 0;
            int seen_most = most.load();
            while (now > seen_most && !most.compare_exchange_weak(seen_most, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (!on_worker)
                return;
            --inside;
            const std::lock_guard<std::mutex> hold(lock);
            workers.insert(std::this_thread::get_id());
        });
    pool.wait(group);
    EXPECT_EQ(workers.size(), 1u);
    EXPECT_EQ(most.load(), 1);
}

// Two threads that add their first tasks at once start one set of workers
// between them, and each task runs once.
TEST(WorkPool, TwoThreadsMayAddTheFirstTasks)
{
    for (int round = 0; round < 20; ++round) {
        Work_Pool pool(4);
        std::atomic<int> ready{0}, runs{0};
        const auto adder = [&] {
            Work_Group group;
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
            pool.add(group, [&] { ++runs; });
            pool.wait(group);
        };
        std::thread first(adder), second(adder);
        first.join();
        second.join();
        EXPECT_EQ(runs.load(), 2);
    }
}

// A pool that ends runs what was still waiting first.
TEST(WorkPool, EndsAfterTheTasksWaiting)
{
    std::atomic<int> runs{0};
    Work_Group group;
    {
        Work_Pool pool(2);
        for (int i = 0; i < 200; ++i)
            pool.add(group, [&] {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                ++runs;
            });
    }
    EXPECT_EQ(runs.load(), 200);
}

// The thread that waits for a group runs the group's tasks that no worker
// has begun, and only those: here the one worker is held by a task of
// another group.
TEST(WorkPool, TheWaitingThreadRunsItsGroupsTasks)
{
    Work_Pool pool(1);
    std::atomic<bool> release{false};
    std::atomic<int> other_runs{0};
    Work_Group other;
    pool.add(other, [&] {
        while (!release)
            std::this_thread::yield();
        ++other_runs;
    });
    pool.add(other, [&] { ++other_runs; });
    Work_Group mine;
    std::vector<std::thread::id> ran_on;
    for (int i = 0; i < 3; ++i)
        pool.add(mine, [&] { ran_on.push_back(std::this_thread::get_id()); });
    pool.wait(mine);
    EXPECT_EQ(ran_on, std::vector<std::thread::id>(3, std::this_thread::get_id()));
    EXPECT_EQ(other_runs.load(), 0);
    release = true;
    pool.wait(other);
    EXPECT_EQ(other_runs.load(), 2);
}

// What a run let out: the message of its std::runtime_error, or "none".
std::string failure_told(const std::function<void()> &run)
{
    try {
        run();
    } catch (const std::runtime_error &failure) {
        return failure.what();
    }
    return "none";
}

// Of tasks that fail, the first by index is told, whichever ends first: on
// no thread they end in index order; on one worker, task 0 ends last, once
// the last task has run on the other thread.
TEST(ExrBatch, TheFirstFailureByIndexIsTold)
{
    struct Order_Case {
        const char *name;
        unsigned threads;
        bool first_ends_last;
    };
    const Order_Case cases[] = {{"in index order", 0, false}, {"task 0 ending last", 1, true}};
    constexpr size_t count = 6;
    for (const Order_Case &c : cases) {
        SCOPED_TRACE(c.name);
        Work_Pool pool(c.threads);
        std::atomic<bool> last_ran{false};
        // Every task throws its index but the last, which lets task 0 go on.
        const auto task = [&](size_t i) {
            if (i == count - 1) {
                last_ran = true;
                return;
            }
            while (i == 0 && c.first_ends_last && !last_ran)
                std::this_thread::yield();
            throw std::runtime_error(std::to_string(i));
        };
        EXPECT_EQ(failure_told([&] { run_on_pool(pool, count, task); }), "0");
        last_ran = false;
        EXPECT_EQ(failure_told([&] {
                      Exr_Batch batch(pool);
                      for (size_t i = 0; i < count; ++i)
                          batch.add([&task, i] { task(i); });
                      batch.wait();
                  }),
                  "0");
    }
}

// Failures of this kind still alive.
std::atomic<int> failures_alive{0};
struct Counted_Failure : std::runtime_error {
    Counted_Failure() : std::runtime_error("counted") { ++failures_alive; }
    Counted_Failure(const Counted_Failure &other) : std::runtime_error(other) { ++failures_alive; }
    ~Counted_Failure() override { --failures_alive; }
};

// Whether thread tid of this process sleeps, waiting for something.
bool sleeping(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

// A batch let go of without wait(), its task still running, waits for the
// task before its state goes: the failure the task leaves there goes with
// the batch, not after it.
TEST(ExrBatch, LetGoItWaitsForItsTasksBeforeItsStateGoes)
{
    Work_Pool pool(1);
    const pid_t caller = gettid();
    {
        Exr_Batch batch(pool);
        batch.add([caller] {
            // Fails once the caller is held in the batch's end.
            while (!sleeping(caller))
                std::this_thread::yield();
            throw Counted_Failure();
        });
    }
    EXPECT_EQ(failures_alive.load(), 0);
}

}  // namespace
