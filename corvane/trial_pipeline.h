#pragma once

// corvane's trials made and stored in turn: each image is stored on a thread of its own
// while the next trial is reconstructed, so that a run costs about its reconstructions.

#include <cstdint>
#include <functional>
#include <string>

// One image for the storing thread: its rows, the file it goes to and the label of the line
// that reports it.
struct StoreJob {
    int32_t width = 0;
    int32_t height = 0;
    const float* const* rows = nullptr;
    std::string name;
    std::string label;
};

// Stores `first` (the sinogram, whose rows nothing writes any more), then `count` slices of
// first.width x first.width: slice i comes from make(i), whose rows the next call of make
// overwrites, and is named by describe(i, job), which sets the job's name and label. Each
// image is stored by store(job) on a thread of its own while the next slice is made; every
// slice but the last is copied into `buffer` (first.width rows) for it, once the storing
// before it has ended, and the last is stored from make's own rows. Returns when the last
// image is stored.
void MakeAndStoreTrials(const StoreJob& first, int count, const std::function<float**(int)>& make,
                        const std::function<void(int, StoreJob&)>& describe, float* const* buffer,
                        void (*store)(const StoreJob*));
