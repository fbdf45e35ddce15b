#include "crew.h"

#include "threads.h"

namespace {

// Polls before sleeping, about 50 microseconds: the steps of one search follow each other
// that closely, and a thread woken from sleep takes tens of microseconds to run again, which
// over the hundred steps of a search cost a fifth of its time.
constexpr int kPolls = 2000;

void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Whether ready() came true within kPolls polls.
template <class Ready>
bool polled(Ready ready)
{
    for (int i = 0; i < kPolls; ++i) {
        if (ready()) return true;
        pause();
    }
    return ready();
}

}  // namespace

Crew::Crew(int threads)
{
    for (int i = 1; i < threads; ++i) helpers_.push_back(StartThread(&Crew::help, this));
}

Crew::~Crew()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_.store(true);
    }
    begun_.notify_all();
    for (std::thread& t : helpers_) JoinThread(t);
}

void Crew::run(int tasks, const std::function<void(int)>& task)
{
    if (tasks <= 0) return;
    task_ = &task;
    tasks_ = tasks;
    next_.store(0, std::memory_order_relaxed);
    helping_.store(static_cast<int>(helpers_.size()), std::memory_order_relaxed);
    {
        // Raised under the lock, so that a helper about to sleep cannot miss it.
        const std::lock_guard<std::mutex> lock(mutex_);
        step_.fetch_add(1, std::memory_order_release);
    }
    begun_.notify_all();
    takeTasks();
    // The helpers hold the task until they are back: it lives in the caller's frame.
    const auto back = [&] { return helping_.load(std::memory_order_acquire) == 0; };
    if (!polled(back)) {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, back);
    }
}

// Takes tasks of the current step, one at a time, until none is left.
void Crew::takeTasks()
{
    for (int i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < tasks_;) (*task_)(i);
}

void Crew::help()
{
    uint64_t seen = 0;
    const auto begun = [&] { return ending_.load(std::memory_order_acquire) || step_.load(std::memory_order_acquire) != seen; };
    for (;;) {
        if (!polled(begun)) {
            std::unique_lock<std::mutex> lock(mutex_);
            begun_.wait(lock, begun);
        }
        if (ending_.load(std::memory_order_acquire)) return;
        // The caller raises the step only once every helper is back from the last one.
        seen = step_.load(std::memory_order_acquire);
        takeTasks();
        if (helping_.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
        {
            // Taken so that the caller is either still to test helping_ or already asleep.
            const std::lock_guard<std::mutex> lock(mutex_);
        }
        ended_.notify_one();
    }
}
