#include "store_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sif_f_fast.h"
#include "threads.h"

namespace {

// Images waiting to be stored hold at most this many bytes, unless one alone holds more:
// five slices of a 2048-column layer and its sinogram, while a wide detector's slices (256 MB
// at 8192 columns) wait one at a time, so that memory stays within what the search holds.
constexpr size_t kMostQueuedBytes = size_t{128} << 20;

struct Job {
    std::string name;
    int32_t width = 0, height = 0;
    const float* samples = nullptr;
    ImageBlock owned;
};

// One image as corvane writes it, under a temporary name that takes the image's name
// once the file is whole.
void storeImage(const Job& job)
{
    std::vector<const float*> rows(static_cast<size_t>(job.height));
    for (int32_t y = 0; y < job.height; ++y)
        rows[static_cast<size_t>(y)] = job.samples + static_cast<size_t>(y) * static_cast<size_t>(job.width);
    ReplaceImageFile_Float(job.name.c_str(), job.width, job.height, rows.data(), SIF_F_desc);
}

}  // namespace

// The writer keeps its description and last extremes in globals, so one thread stores
// every image, in the order they were handed over.
struct StoreQueue::State {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> jobs;
    size_t queuedBytes = 0;
    bool busy = false;  // the storing thread holds a job
    bool ending = false;
    std::thread storing;

    void run()
    {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            changed.wait(held, [&] { return ending || !jobs.empty(); });
            if (jobs.empty()) return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            busy = true;
            held.unlock();
            storeImage(job);
            const size_t bytes = job.owned.size() * sizeof(float);
            job.owned = ImageBlock();
            held.lock();
            queuedBytes -= bytes;
            busy = false;
            changed.notify_all();
        }
    }

    void add(Job&& job)
    {
        const size_t bytes = job.owned.size() * sizeof(float);
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return queuedBytes == 0 || queuedBytes + bytes <= kMostQueuedBytes; });
        queuedBytes += bytes;
        jobs.push_back(std::move(job));
        changed.notify_all();
    }

    void finish()
    {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return jobs.empty() && !busy; });
    }
};

StoreQueue::StoreQueue() : state_(std::make_unique<State>())
{
    state_->storing = StartThread([s = state_.get()] { s->run(); });
}

StoreQueue::~StoreQueue()
{
    {
        const std::lock_guard<std::mutex> held(state_->lock);
        state_->ending = true;
    }
    state_->changed.notify_all();
    JoinThread(state_->storing);
}

void StoreQueue::Store(std::string name, int32_t width, int32_t height, const float* samples)
{
    state_->add(Job{std::move(name), width, height, samples, ImageBlock()});
}

void StoreQueue::Store(std::string name, int32_t width, int32_t height, ImageBlock&& samples)
{
    const float* data = samples.data();
    state_->add(Job{std::move(name), width, height, data, std::move(samples)});
}

void StoreQueue::Finish()
{
    state_->finish();
}
