// SPDX-License-Identifier: MIT
// A pool of worker threads that run the tasks handed to them, in the order
// given, and groups that wait for their own tasks.
//
// The thread that waits for a group runs the group's tasks not yet begun
// itself: on two cores, with two workers busy, it would otherwise sit idle
// until it is woken, and an EXR join took 1.6 s instead of 1.05.
//
// The threads are started at the first task, with every signal blocked, so
// that the output's handlers only ever run on the calling thread. When the
// system refuses to start any, each task runs on the thread that adds it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Work_Group;

class Work_Pool {
public:
    // threads 0 runs each task on the thread that adds it.
    explicit Work_Pool(unsigned threads);
    // Runs the tasks still waiting, then stops the threads.
    ~Work_Pool();
    Work_Pool(const Work_Pool &) = delete;
    Work_Pool &operator=(const Work_Pool &) = delete;

    // The threads asked for (the system may have started fewer).
    unsigned threads() const { return threads_; }
    // At most `threads` threads from now on (at least one): runs the tasks
    // queued so far first. For the pool's owner, while no other thread adds
    // tasks or waits.
    void limit_threads(unsigned threads);
    // Runs task on one of the threads; group counts it until it ends.
    void add(Work_Group &group, std::function<void()> task);
    // Waits until every task of group added so far has ended, running those
    // not yet begun on this thread meanwhile; throws again the first
    // exception one of them let out (the first to end so).
    void wait(Work_Group &group);

private:
    struct Item {
        std::function<void()> task;
        Work_Group *group;
    };
    void start();
    void stop();
    void work();
    static void run(Item &item);

    unsigned threads_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<Item> queue_;
    std::vector<std::thread> workers_;
    bool started_ = false;
    bool stop_ = false;
};

// The tasks of one caller, waited for by Work_Pool::wait(). The destructor
// waits for them as well, and throws nothing, but runs none itself: a task
// that makes a group of its own waits for it with wait().
class Work_Group {
public:
    Work_Group() = default;
    ~Work_Group();
    Work_Group(const Work_Group &) = delete;
    Work_Group &operator=(const Work_Group &) = delete;

private:
    friend class Work_Pool;
    void begin();
    void end(std::exception_ptr failure);
    void wait_idle();

    std::mutex mutex_;
    std::condition_variable idle_;
    size_t pending_ = 0;
    std::exception_ptr failure_;
};
