#pragma once

// The layers' images stored on threads of their own while the search goes on to the next
// layer, the decision and the pictures: storing a layer's five slices, each flushed to the
// disk before it takes its name, costs as much as two trials.

#include <cstdint>
#include <memory>
#include <string>

#include "large_block.h"

class StoreQueue {
public:
    StoreQueue();
    ~StoreQueue();  // waits for every image handed over
    StoreQueue(const StoreQueue&) = delete;
    StoreQueue& operator=(const StoreQueue&) = delete;

    // Stores width x height samples (row after row) under name, as corvane names and writes
    // it; samples stay the caller's and must outlive the queue's work (see Finish).
    void Store(std::string name, int32_t width, int32_t height, const float* samples);
    // The same, with samples the queue holds on to until stored. Waits while the images
    // that wait to be stored already hold kMostQueuedBytes, and until stored where the
    // samples alone hold more.
    void Store(std::string name, int32_t width, int32_t height, std::shared_ptr<const ImageBlock> samples);
    // Returns once every image handed over is stored. A fault ends the process with
    // corvane's message, from a storing thread, as corvane's storing ends it: the fault of
    // the first image handed over that could not be stored, and no image after it is begun.
    void Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};
