#include "trial_pipeline.h"

#include <algorithm>
#include <thread>

#include "threads.h"

void MakeAndStoreTrials(const StoreJob& first, int count, const std::function<float**(int)>& make,
                        const std::function<void(int, StoreJob&)>& describe, float* const* buffer,
                        void (*store)(const StoreJob*))
{
    // One job for the whole run: it changes only between the end of one storing thread and
    // the start of the next.
    StoreJob job = first;
    const int32_t width = first.width;
    std::thread storing = StartThread(store, &job);
    for (int i = 0; i < count; ++i) {
        float** slice = make(i);  // overlaps the storing of the previous image
        // The storing thread still reads the buffer (and the job) until it ends.
        JoinThread(storing);
        job.height = width;
        describe(i, job);
        if (i + 1 < count) {
            // The next make overwrites the slice while it is being stored.
            for (int32_t y = 0; y < width; ++y) std::copy(slice[y], slice[y] + width, buffer[y]);
            job.rows = buffer;
        } else {
            // The last slice stays where make left it until the caller lets it go.
            job.rows = slice;
        }
        storing = StartThread(store, &job);
    }
    JoinThread(storing);
}
