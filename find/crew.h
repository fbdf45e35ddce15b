#pragma once

// A few threads that stay for a whole measurement and take its short steps together: each
// step is split into numbered tasks, and the caller waits until every one is done. For work
// of a millisecond or so a step, a thread started per step would cost a good part of it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Crew {
public:
    // A crew of `threads` in all: the caller's own and threads - 1 helpers (none for 1 or
    // fewer, when every step runs on the caller alone).
    explicit Crew(int threads);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // The threads in all, the caller's counted.
    int size() const { return static_cast<int>(helpers_.size()) + 1; }

    // Runs task(0) .. task(tasks - 1), each once, on the caller and the helpers, in no set
    // order; returns when all are done. Tasks must not touch each other's results.
    void run(int tasks, const std::function<void(int)>& task);

private:
    void help();
    void takeTasks();

    std::mutex mutex_;
    std::condition_variable begun_, ended_;
    // The step's tasks, set before step_ is raised and left alone until every helper is back.
    const std::function<void(int)>* task_ = nullptr;
    int tasks_ = 0;
    std::atomic<int> next_{0};        // the next task not yet taken
    std::atomic<int> helping_{0};     // helpers not yet back from this step
    std::atomic<uint64_t> step_{0};   // counts the steps, so that a helper wakes once for each
    std::atomic<bool> ending_{false};
    std::vector<std::thread> helpers_;
};
