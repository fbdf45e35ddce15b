#include "store_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "error.h"
#include "sif_f_fast.h"
#include "threads.h"

namespace {

// Images waiting to be stored hold at most this many bytes: five slices of a 2048-column
// layer and its sinogram. One that alone holds more (256 MB at 8192 columns) is stored
// while its caller waits, so that memory stays what the search holds.
constexpr size_t kMostQueuedBytes = size_t{128} << 20;
// Threads that store side by side: the last layer's files are what the pictures wait for,
// 0.05 s at 2048 columns on 3 threads, 0.04 s on 6.
constexpr int kStoringThreads = 6;

struct Job {
    uint64_t order = 0;  // handed over as the order-th image
    std::string name;
    int32_t width = 0, height = 0;
    const float* samples = nullptr;
    std::shared_ptr<const ImageBlock> owned;
    size_t bytes() const { return owned ? owned->size() * sizeof(float) : 0; }
};

// One image as corvane writes it, under a temporary name that takes the image's name
// once the file is whole; false where it could not be stored (the name as it was).
bool storeImage(const Job& job)
{
    std::vector<const float*> rows(static_cast<size_t>(job.height));
    for (int32_t y = 0; y < job.height; ++y)
        rows[static_cast<size_t>(y)] = job.samples + static_cast<size_t>(y) * static_cast<size_t>(job.width);
    // The description corvane gives each image, in a buffer of this store's own.
    char described[sizeof SIF_F_desc];
    return TryReplaceImageFile_Float(job.name.c_str(), job.width, job.height, rows.data(), described, sizeof described);
}

}  // namespace

// Images are stored on kStoringThreads threads side by side, each taking the oldest image
// waiting: the writer scans and copies every sample, which one thread does at about a
// gigabyte a second, and five 2048-column slices are 80 MB.
struct StoreQueue::State {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> jobs;
    size_t queuedBytes = 0;
    int busy = 0;  // storing threads that hold a job
    bool ending = false;
    uint64_t handed = 0;          // images handed over
    uint64_t storedBefore = 0;    // every image handed over before this one is stored
    std::set<uint64_t> storedAfter;  // images stored while one before them was not yet
    bool failing = false;         // an image could not be stored: no more are taken
    std::vector<std::thread> storing;

    void stored(uint64_t order)
    {
        storedAfter.insert(order);
        while (storedAfter.erase(storedBefore) > 0) ++storedBefore;
    }

    // The fault of the first image that could not be stored, as storing one image after
    // another reports it: this one's, once every image before it is stored (where one
    // before it fails too, that one ends the run and this thread waits for the end).
    [[noreturn]] void notStored(const Job& job, std::unique_lock<std::mutex>& held)
    {
        failing = true;
        changed.wait(held, [&] { return storedBefore == job.order; });
        Error((job.name + " : file not stored.").c_str());
    }

    void run()
    {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            changed.wait(held, [&] { return !failing && (ending || !jobs.empty()); });
            if (jobs.empty()) return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            ++busy;
            held.unlock();
            const bool whole = storeImage(job);
            const size_t bytes = job.bytes();
            job.owned.reset();
            held.lock();
            if (!whole) notStored(job, held);
            stored(job.order);
            queuedBytes -= bytes;
            --busy;
            changed.notify_all();
        }
    }

    void add(Job&& job)
    {
        const size_t bytes = job.bytes();
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return queuedBytes == 0 || queuedBytes + bytes <= kMostQueuedBytes; });
        queuedBytes += bytes;
        job.order = handed++;
        jobs.push_back(std::move(job));
        changed.notify_all();
        // An image larger than all that may wait is stored before the caller goes on to make
        // the next, as one thread storing would.
        if (bytes > kMostQueuedBytes) changed.wait(held, [&] { return jobs.empty() && busy == 0; });
    }

    void finish()
    {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return jobs.empty() && busy == 0; });
    }
};

StoreQueue::StoreQueue() : state_(std::make_unique<State>())
{
    for (int k = 0; k < kStoringThreads; ++k) state_->storing.push_back(StartThread([s = state_.get()] { s->run(); }));
}

StoreQueue::~StoreQueue()
{
    {
        const std::lock_guard<std::mutex> held(state_->lock);
        state_->ending = true;
    }
    state_->changed.notify_all();
    for (std::thread& t : state_->storing) JoinThread(t);
}

void StoreQueue::Store(std::string name, int32_t width, int32_t height, const float* samples)
{
    state_->add(Job{0, std::move(name), width, height, samples, nullptr});
}

void StoreQueue::Store(std::string name, int32_t width, int32_t height, std::shared_ptr<const ImageBlock> samples)
{
    const float* data = samples->data();
    state_->add(Job{0, std::move(name), width, height, data, std::move(samples)});
}

void StoreQueue::Finish()
{
    state_->finish();
}
