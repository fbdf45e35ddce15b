// The programs' fault reporter: one fault, one line, whichever threads meet faults at once;
// and what a fatal end leaves of the files being written.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "error.h"
#include "unfinished_files.h"

// Eight threads report their faults at the same moment: the run ends with status 1 and
// says exactly one of them, whole, on one line.
TEST(ErrorDeathTest, FaultsOnSeveralThreadsAtOnceSayOneLine)
{
    const auto reportAtOnce = [] {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int k = 0; k < 8; ++k)
            threads.emplace_back([k, &ready] {
                ready.fetch_add(1);
                while (ready.load() < 8) {
                }
                Error(("fault " + std::to_string(k) + " of the reader").c_str());
            });
        for (std::thread& t : threads) t.join();
    };
    for (int round = 0; round < 5; ++round)
        EXPECT_EXIT(reportAtOnce(), ::testing::ExitedWithCode(1), ::testing::MatchesRegex("fault [0-7] of the reader\n"));
}

// A fatal end that begins while another thread creates a file finds no file yet under its
// name: it waits for the create and removes the file, so the run leaves nothing behind.
TEST(ErrorDeathTest, AFileCreatedAsTheRunEndsIsRemoved)
{
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("unfinished-" + std::to_string(getpid()) + ".tif")).string();
    const auto endWhileCreating = [&path] {
        std::atomic<bool> registered{false};
        std::thread([&] {
            UnfinishedFile unfinished(path.c_str());
            registered.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (std::FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
            unfinished.Created();
            // Still writing it when the run ends.
            std::this_thread::sleep_for(std::chrono::seconds(10));
        }).detach();
        while (!registered.load()) std::this_thread::yield();
        RemoveUnfinishedFiles();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        _exit(std::filesystem::exists(path) ? 4 : 3);
    };
    EXPECT_EXIT(endWhileCreating(), ::testing::ExitedWithCode(3), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    std::filesystem::remove(path);
}
