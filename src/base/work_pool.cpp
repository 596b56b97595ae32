// SPDX-License-Identifier: MIT
#include "base/work_pool.h"

#include <algorithm>

#include "base/quiet_threads.h"

Work_Pool::Work_Pool(unsigned threads) : threads_(threads) {}

Work_Pool::~Work_Pool() { stop(); }

void Work_Pool::limit_threads(unsigned threads)
{
    threads = std::max(1u, threads);
    if (threads >= threads_)
        return;
    stop();
    const std::lock_guard<std::mutex> hold(mutex_);
    threads_ = threads;
    started_ = stop_ = false;
}

void Work_Pool::add(Work_Group &group, std::function<void()> task)
{
    Item item{std::move(task), &group};
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!started_)
            start();
        if (!workers_.empty()) {
            // Counted once queued (the queue may throw), before a worker
            // can take it.
            queue_.push_back(std::move(item));
            group.begin();
            lock.unlock();
            work_.notify_one();
            return;
        }
    }
    group.begin();
    run(item);
}

// Called with mutex_ held, by the thread that adds tasks: another that adds
// meanwhile waits for the workers instead of starting its own.
void Work_Pool::start()
{
    workers_ = start_quiet_threads(threads_, [this](size_t) { work(); });
    started_ = true;
}

// The threads run what is still waiting before they end.
void Work_Pool::stop()
{
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread &worker : workers_)
        worker.join();
    workers_.clear();
}

void Work_Pool::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run(item);
        lock.lock();
    }
}

void Work_Pool::run(Item &item)
{
    std::exception_ptr failure;
    try {
        item.task();
    } catch (...) {
        failure = std::current_exception();
    }
    // The task's captures go before its group hears of its end.
    item.task = nullptr;
    item.group->end(failure);
}

void Work_Pool::wait(Work_Group &group)
{
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto mine = std::find_if(queue_.begin(), queue_.end(), [&](const Item &item) { return item.group == &group; });
        if (mine == queue_.end())
            break;
        Item item = std::move(*mine);
        queue_.erase(mine);
        lock.unlock();
        run(item);
    }
    group.wait_idle();
    const std::lock_guard<std::mutex> hold(group.mutex_);
    if (group.failure_) {
        std::exception_ptr failure = group.failure_;
        group.failure_ = nullptr;
        std::rethrow_exception(failure);
    }
}

Work_Group::~Work_Group() { wait_idle(); }

void Work_Group::begin()
{
    const std::lock_guard<std::mutex> hold(mutex_);
    ++pending_;
}

void Work_Group::end(std::exception_ptr failure)
{
    const std::lock_guard<std::mutex> hold(mutex_);
    if (failure && !failure_)
        failure_ = failure;
    if (--pending_ == 0)
        idle_.notify_all();
}

void Work_Group::wait_idle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
}
