#pragma once

// corvane's back-projection engine keeps its state in its own file, so a process holds one
// engine. corvane-find reconstructs several layers side by side, each on an engine of its
// own: engine 0 is corvane's own, the others are copies of the same code, each with its own
// state, so that every slice is still corvane's bit for bit.

// One engine's calls, as corvane's engine names them (InitCBP .. TermCBP).
struct Engine {
    float** (*init)(int width, int views);
    void (*views_ready)(int count);
    void (*prepare)();
    int (*workers)();
    void (*set_row_bands)(int bands);
    float** (*reconstruct)(double dr, double r0, double t0);
    void (*release)();
};

inline constexpr int kEngines = 3;

// Engine k, 0 <= k < kEngines.
const Engine& EngineNumber(int k);
