#include "normalise.h"

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NORMALISE_HAS_AVX2_PATH 1
#endif

namespace {

// Samples `count` - 1 down to 0, one at a time.
void normaliseDown(const uint16_t* dark, const uint16_t* a, const uint16_t* b, double w, float* out, uint64_t count)
{
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(out);
    for (uint64_t j = count; j-- > 0;) {
        const double D = (1.0 - w) * a[j] + w * b[j] - dark[j];
        float value = 0.0f;
        if (D > 0) {
            const unsigned sample = raw[2 * j] | (static_cast<unsigned>(raw[2 * j + 1]) << 8);
            const double N = static_cast<double>(sample) - dark[j];
            if (N > 0) value = static_cast<float>(N / D);
        }
        out[j] = value;
    }
}

#ifdef NORMALISE_HAS_AVX2_PATH

// Four uint16 samples from p as doubles.
__attribute__((target("avx2"))) __m256d fourSamples(const void* p)
{
    return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(static_cast<const __m128i*>(p))));
}

// Four samples at a time from the top, in double, each operation as in normaliseDown and
// in the same order, without fused multiply-adds, so that every value is the plain one to
// the bit (a lane whose D or N is not above 0 is 0 whatever its quotient). A block whose
// lowest sample is `low` loads its raw bytes 2 low .. 2 low + 7 before it stores its floats
// at bytes 4 low .. 4 low + 15; the raw samples still to come lie below byte 2 low, which
// no store of this block or a later one reaches.
__attribute__((target("avx2"))) void normaliseAvx2(const uint16_t* dark, const uint16_t* a, const uint16_t* b, double w,
                                                    float* out, uint64_t count)
{
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(out);
    const __m256d keep = _mm256_set1_pd(1.0 - w), take = _mm256_set1_pd(w), zero = _mm256_setzero_pd();
    uint64_t j = count;
    for (; j >= 4; j -= 4) {
        const uint64_t low = j - 4;
        const __m256d sample = fourSamples(raw + 2 * low);
        const __m256d d = fourSamples(dark + low);
        const __m256d D = _mm256_sub_pd(
            _mm256_add_pd(_mm256_mul_pd(keep, fourSamples(a + low)), _mm256_mul_pd(take, fourSamples(b + low))), d);
        const __m256d N = _mm256_sub_pd(sample, d);
        const __m256d both = _mm256_and_pd(_mm256_cmp_pd(D, zero, _CMP_GT_OQ), _mm256_cmp_pd(N, zero, _CMP_GT_OQ));
        const __m128 value = _mm256_cvtpd_ps(_mm256_and_pd(_mm256_div_pd(N, D), both));
        _mm_storeu_ps(out + low, value);
    }
    normaliseDown(dark, a, b, w, out, j);
}

bool hasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

#endif

}  // namespace

void NormaliseBackward(const uint16_t* dark, const uint16_t* a, const uint16_t* b, double w, float* out, uint64_t count)
{
#ifdef NORMALISE_HAS_AVX2_PATH
    if (hasAvx2()) {
        normaliseAvx2(dark, a, b, w, out, count);
        return;
    }
#endif
    normaliseDown(dark, a, b, w, out, count);
}

void NormaliseBackwardPlain(const uint16_t* dark, const uint16_t* a, const uint16_t* b, double w, float* out,
                            uint64_t count)
{
    normaliseDown(dark, a, b, w, out, count);
}
