// How fast the AVX-512 VNNI kernel's block rows could run on this CPU: the five instructions
// of a row (subtraction, shift, ternary logic, permute, dot-product-accumulate) for the 16
// rows of a block, written out in assembly so that no compiler moves or merges them, over
// data that never leaves the registers or the nearest cache. The rate the real kernel reaches
// (bp_kernel_bench) is then read against these:
//   rows alone     every row from the view's first position, nothing else: the bound the
//                  execution ports set;
//   rows chained   each row's position stepped on from the row above, as the kernel once did;
//   with set-up    as the kernel runs a view now: row offsets from memory, the view's window
//                  and first positions loaded, eight views taken in turn.
// Run: build-dir/bench/bp_row_bound_bench   (x86-64 with AVX-512 VNNI only; skips elsewhere)

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

#if defined(__x86_64__) && defined(__GNUC__)

// One block row: p = first - offset (from a register or broadcast from memory), index =
// p >> 25, weight = (p & mask) | 512 in place, pair = window[index], acc += pair . weight.
// zmm16/17: window, zmm18: mask, zmm19: whole weight, zmm21: first position, zmm20: row step.
#define ROW_FROM(offset, acc)                                   \
    "vpsubd " offset ", %%zmm21, %%zmm23\n\t"                  \
    "vpsrld $25, %%zmm23, %%zmm22\n\t"                          \
    "vpternlogd $0xea, %%zmm19, %%zmm18, %%zmm23\n\t"           \
    "vpermi2d %%zmm17, %%zmm16, %%zmm22\n\t"                    \
    "vpdpwssd %%zmm23, %%zmm22, " acc "\n\t"
// The same with the position stepped on in place from the row above.
#define ROW_CHAINED(acc)                                        \
    "vpsrld $25, %%zmm21, %%zmm22\n\t"                          \
    "vmovdqa64 %%zmm21, %%zmm23\n\t"                            \
    "vpsubd %%zmm20, %%zmm21, %%zmm21\n\t"                      \
    "vpternlogd $0xea, %%zmm19, %%zmm18, %%zmm23\n\t"           \
    "vpermi2d %%zmm17, %%zmm16, %%zmm22\n\t"                    \
    "vpdpwssd %%zmm23, %%zmm22, " acc "\n\t"

#define ROWS16(ROW)                                                                        \
    ROW("%%zmm0") ROW("%%zmm1") ROW("%%zmm2") ROW("%%zmm3") ROW("%%zmm4") ROW("%%zmm5")    \
    ROW("%%zmm6") ROW("%%zmm7") ROW("%%zmm8") ROW("%%zmm9") ROW("%%zmm10") ROW("%%zmm11") \
    ROW("%%zmm12") ROW("%%zmm13") ROW("%%zmm14") ROW("%%zmm15")
#define ROW_REGISTER(acc) ROW_FROM("%%zmm20", acc)

#define ROW_MEMORY_AT(k, acc) ROW_FROM(#k "(%[offsets])%{1to16%}", acc)

// Runs `views` view passes over one block; every register the kernel uses is clobbered.
#define CLOBBERS                                                                                   \
    "memory", "rdx", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",     \
        "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", \
        "xmm19", "xmm20", "xmm21", "xmm22", "xmm23"

alignas(64) uint32_t gWindows[8][32];
const uint32_t* gAt[8];
int32_t gLow[8];
alignas(64) int32_t gRamp[16];
int32_t gOffsets[16];

__attribute__((target("avx512f,avx512vnni"))) void rowsAlone(int64_t views)
{
    asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                 "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                 "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                 "1:\n\t" ROWS16(ROW_REGISTER) "dec %[views]\n\tjnz 1b\n\t"
                 : [views] "+r"(views)
                 :
                 : CLOBBERS);
}

__attribute__((target("avx512f,avx512vnni"))) void rowsChained(int64_t views)
{
    asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                 "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                 "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm24, %%zmm24, %%zmm24\n\t"
                 "1:\n\tvmovdqa64 %%zmm24, %%zmm21\n\t" ROWS16(ROW_CHAINED) "dec %[views]\n\tjnz 1b\n\t"
                 : [views] "+r"(views)
                 :
                 : CLOBBERS, "xmm24");
}

__attribute__((target("avx512f,avx512vnni"))) void rowsWithSetUp(int64_t views)
{
    int64_t view = 0;
    asm volatile(
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "1:\n\t"
        "mov (%[at], %[view], 8), %%rdx\n\t"
        "vmovdqu64 (%%rdx), %%zmm16\n\tvmovdqu64 64(%%rdx), %%zmm17\n\t"
        "vpbroadcastd (%[low], %[view], 4), %%zmm21\n\t"
        "vpaddd (%[ramp]), %%zmm21, %%zmm21\n\t"
        "inc %[view]\n\tand $7, %[view]\n\t"
        ROW_MEMORY_AT(0, "%%zmm0") ROW_MEMORY_AT(4, "%%zmm1") ROW_MEMORY_AT(8, "%%zmm2")
        ROW_MEMORY_AT(12, "%%zmm3") ROW_MEMORY_AT(16, "%%zmm4") ROW_MEMORY_AT(20, "%%zmm5")
        ROW_MEMORY_AT(24, "%%zmm6") ROW_MEMORY_AT(28, "%%zmm7") ROW_MEMORY_AT(32, "%%zmm8")
        ROW_MEMORY_AT(36, "%%zmm9") ROW_MEMORY_AT(40, "%%zmm10") ROW_MEMORY_AT(44, "%%zmm11")
        ROW_MEMORY_AT(48, "%%zmm12") ROW_MEMORY_AT(52, "%%zmm13") ROW_MEMORY_AT(56, "%%zmm14")
        ROW_MEMORY_AT(60, "%%zmm15")
        "dec %[views]\n\tjnz 1b\n\t"
        : [views] "+r"(views), [view] "+r"(view)
        : [at] "r"(gAt), [low] "r"(gLow), [ramp] "r"(gRamp), [offsets] "r"(gOffsets)
        : CLOBBERS);
}

void Run(benchmark::State& state, void (*rows)(int64_t))
{
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vnni")) {
        state.SkipWithError("no AVX-512 VNNI here");
        return;
    }
    for (int v = 0; v < 8; ++v) gAt[v] = gWindows[v];
    constexpr int64_t kViews = 1 << 20;
    for (auto _ : state) rows(kViews);
    // 16 rows of 16 pixels per view pass; giga-updates per second are updates per ns
    state.counters["Gupdates"] =
        benchmark::Counter(256.0 * kViews * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

#else

void Run(benchmark::State& state, void (*)(int64_t))
{
    state.SkipWithError("x86-64 only");
}
void rowsAlone(int64_t) {}
void rowsChained(int64_t) {}
void rowsWithSetUp(int64_t) {}

#endif

}  // namespace

BENCHMARK_CAPTURE(Run, rows_alone, rowsAlone)->UseRealTime();
BENCHMARK_CAPTURE(Run, rows_chained, rowsChained)->UseRealTime();
BENCHMARK_CAPTURE(Run, with_set_up, rowsWithSetUp)->UseRealTime();

BENCHMARK_MAIN();
