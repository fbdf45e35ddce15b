#include "frame_resample.h"

#include <immintrin.h>

#include <cstddef>

namespace {

// Keys' cubic convolution weights (a = -1/2) of the four samples around a point f of the
// way from the second to the third: exact on quadratics, so that resampling smooths a
// feature far less than a straight line between samples would, and alike wherever the
// point falls between samples.
void cubicWeights(double f, double w[4])
{
    const double f2 = f * f, f3 = f2 * f;
    w[0] = -0.5 * f3 + f2 - 0.5 * f;
    w[1] = 1.5 * f3 - 2.5 * f2 + 1;
    w[2] = -1.5 * f3 + 2 * f2 + 0.5 * f;
    w[3] = 0.5 * f3 - 0.5 * f2;
}

// Points k0 .. W - 1 of the row, one at a time.
void resamplePoints(const float* view, int32_t W, int32_t H, const FrameRow& row, float* out, int32_t k0)
{
    const double u0Row = row.c0 + row.hh * row.sa, zRow = row.hh * row.ca;
    for (int32_t k = k0; k < W; ++k) {
        const double x = k - row.cf;
        const double u = u0Row + x * row.ca, z = zRow - x * row.sa;
        if (!(u >= 1 && z >= 1 && u < W - 2 && z < H - 2)) continue;
        const auto u0 = static_cast<int32_t>(u), z0 = static_cast<int32_t>(z);
        double wu[4], wz[4];
        cubicWeights(u - u0, wu);
        cubicWeights(z - z0, wz);
        double sum = 0;
        for (int i = 0; i < 4; ++i) {
            const float* p = view + static_cast<size_t>(z0 - 1 + i) * W + (u0 - 1);
            sum += wz[i] * (wu[0] * p[0] + wu[1] * p[1] + wu[2] * p[2] + wu[3] * p[3]);
        }
        out[k] = static_cast<float>(sum);
    }
}

// The weights of cubicWeights for four points at once, each operation as there, in the
// same order, so that every lane's weights are those of the plain code to the bit.
__attribute__((target("avx2"))) void cubicWeights4(__m256d f, __m256d w[4])
{
    const __m256d f2 = _mm256_mul_pd(f, f), f3 = _mm256_mul_pd(f2, f);
    const __m256d half = _mm256_set1_pd(0.5), minusHalf = _mm256_set1_pd(-0.5);
    w[0] = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(minusHalf, f3), f2), _mm256_mul_pd(half, f));
    w[1] = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(1.5), f3), _mm256_mul_pd(_mm256_set1_pd(2.5), f2)),
                         _mm256_set1_pd(1));
    w[2] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(-1.5), f3), _mm256_mul_pd(_mm256_set1_pd(2), f2)),
                         _mm256_mul_pd(half, f));
    w[3] = _mm256_sub_pd(_mm256_mul_pd(half, f3), _mm256_mul_pd(half, f2));
}

// The sum over the four rows of a point's neighbourhood, four points at a time, given for
// each row i the vectors p[j] holding sample j of each point: sum wz[i] (wu[0] p0 + wu[1] p1
// + wu[2] p2 + wu[3] p3) in the order of resamplePoints.
__attribute__((target("avx2"))) __m256d addRow(__m256d sum, const __m256d wu[4], __m256d wz, __m128 p0, __m128 p1,
                                               __m128 p2, __m128 p3)
{
    __m256d inner = _mm256_mul_pd(wu[0], _mm256_cvtps_pd(p0));
    inner = _mm256_add_pd(inner, _mm256_mul_pd(wu[1], _mm256_cvtps_pd(p1)));
    inner = _mm256_add_pd(inner, _mm256_mul_pd(wu[2], _mm256_cvtps_pd(p2)));
    inner = _mm256_add_pd(inner, _mm256_mul_pd(wu[3], _mm256_cvtps_pd(p3)));
    return _mm256_add_pd(sum, _mm256_mul_pd(wz, inner));
}

// Four points whose neighbourhoods start on one detector row at columns u0, u0 + 1, u0 + 2,
// u0 + 3, as on nearly every step of a frame row (the frame turns by less than 5 degrees, so
// a step moves a column across and a fraction of a row down): sample j of the four points
// are four neighbouring samples, one load.
__attribute__((target("avx2"))) __m256d sumSideBySide(const float* view, int32_t W, int32_t u0, int32_t z0,
                                                      const __m256d wu[4], const __m256d wz[4])
{
    __m256d sum = _mm256_setzero_pd();
    for (int i = 0; i < 4; ++i) {
        const float* p = view + static_cast<size_t>(z0 - 1 + i) * W + (u0 - 1);
        sum = addRow(sum, wu, wz[i], _mm_loadu_ps(p), _mm_loadu_ps(p + 1), _mm_loadu_ps(p + 2), _mm_loadu_ps(p + 3));
    }
    return sum;
}

// Four points anywhere on the detector: the four samples of a point along a detector row
// lie side by side, one load each, then a transpose puts the first samples of the four
// points in one vector, the second in the next, and so on.
__attribute__((target("avx2"))) __m256d sumAnywhere(const float* view, int32_t W, const int32_t uAt[4],
                                                    const int32_t zAt[4], const __m256d wu[4], const __m256d wz[4])
{
    __m256d sum = _mm256_setzero_pd();
    for (int i = 0; i < 4; ++i) {
        __m128 p0 = _mm_loadu_ps(view + static_cast<size_t>(zAt[0] - 1 + i) * W + (uAt[0] - 1));
        __m128 p1 = _mm_loadu_ps(view + static_cast<size_t>(zAt[1] - 1 + i) * W + (uAt[1] - 1));
        __m128 p2 = _mm_loadu_ps(view + static_cast<size_t>(zAt[2] - 1 + i) * W + (uAt[2] - 1));
        __m128 p3 = _mm_loadu_ps(view + static_cast<size_t>(zAt[3] - 1 + i) * W + (uAt[3] - 1));
        _MM_TRANSPOSE4_PS(p0, p1, p2, p3);  // now p<j> holds sample j of each point
        sum = addRow(sum, wu, wz[i], p0, p1, p2, p3);
    }
    return sum;
}

// A frame row's constants, four lanes of each.
struct Row4 {
    __m256d uRow, zRow, ca, sa, cf, one, uEnd, zEnd;
};

__attribute__((target("avx2"))) Row4 row4(int32_t W, int32_t H, const FrameRow& row)
{
    return {_mm256_set1_pd(row.c0 + row.hh * row.sa), _mm256_set1_pd(row.hh * row.ca), _mm256_set1_pd(row.ca),
            _mm256_set1_pd(row.sa),  _mm256_set1_pd(row.cf), _mm256_set1_pd(1), _mm256_set1_pd(W - 2.0),
            _mm256_set1_pd(H - 2.0)};
}

// Points k .. k + 3 of the row: the arithmetic of resamplePoints lane by lane, in double,
// without fused multiply-adds, so that every point is the plain code's to the bit.
__attribute__((target("avx2"), always_inline)) inline void points4(const float* view, int32_t W, const Row4& r, int32_t k,
                                                                  float* out)
{
    const __m256d x = _mm256_sub_pd(_mm256_add_pd(_mm256_set1_pd(k), _mm256_set_pd(3, 2, 1, 0)), r.cf);
    const __m256d u = _mm256_add_pd(r.uRow, _mm256_mul_pd(x, r.ca));
    const __m256d z = _mm256_sub_pd(r.zRow, _mm256_mul_pd(x, r.sa));
    const __m256d inside =
        _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(u, r.one, _CMP_GE_OQ), _mm256_cmp_pd(z, r.one, _CMP_GE_OQ)),
                      _mm256_and_pd(_mm256_cmp_pd(u, r.uEnd, _CMP_LT_OQ), _mm256_cmp_pd(z, r.zEnd, _CMP_LT_OQ)));
    const int mask = _mm256_movemask_pd(inside);
    if (mask == 0) return;
    // Points off the detector are read at (1, 1), always there, and not written.
    const __m256d uc = _mm256_blendv_pd(r.one, u, inside), zc = _mm256_blendv_pd(r.one, z, inside);
    const __m128i ui = _mm256_cvttpd_epi32(uc), zi = _mm256_cvttpd_epi32(zc);
    __m256d wu[4], wz[4];
    cubicWeights4(_mm256_sub_pd(uc, _mm256_cvtepi32_pd(ui)), wu);
    cubicWeights4(_mm256_sub_pd(zc, _mm256_cvtepi32_pd(zi)), wz);
    const int32_t u0 = _mm_cvtsi128_si32(ui), z0 = _mm_cvtsi128_si32(zi);
    // All four on the detector, on one row, a column apart: 0xFFFF, every byte of the two
    // comparisons equal.
    const __m128i same = _mm_and_si128(_mm_cmpeq_epi32(ui, _mm_add_epi32(_mm_set1_epi32(u0), _mm_set_epi32(3, 2, 1, 0))),
                                       _mm_cmpeq_epi32(zi, _mm_set1_epi32(z0)));
    if (mask == 0xF && _mm_movemask_epi8(same) == 0xFFFF) {
        _mm_storeu_ps(out + k, _mm256_cvtpd_ps(sumSideBySide(view, W, u0, z0, wu, wz)));
        return;
    }
    alignas(16) int32_t uAt[4], zAt[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(uAt), ui);
    _mm_store_si128(reinterpret_cast<__m128i*>(zAt), zi);
    alignas(16) float values[4];
    _mm_store_ps(values, _mm256_cvtpd_ps(sumAnywhere(view, W, uAt, zAt, wu, wz)));
    for (int l = 0; l < 4; ++l)
        if (mask & (1 << l)) out[k + l] = values[l];
}

// Four points at a time, then the rest one at a time.
__attribute__((target("avx2"))) void resampleRowAvx2(const float* view, int32_t W, int32_t H, const FrameRow& row,
                                                     float* out)
{
    const Row4 r = row4(W, H, row);
    int32_t k = 0;
    for (; k + 4 <= W; k += 4) points4(view, W, r, k, out);
    resamplePoints(view, W, H, row, out, k);
}

// The weights of cubicWeights for eight points at once, each operation as there.
__attribute__((target("avx512f"))) void cubicWeights8(__m512d f, __m512d w[4])
{
    const __m512d f2 = _mm512_mul_pd(f, f), f3 = _mm512_mul_pd(f2, f);
    const __m512d half = _mm512_set1_pd(0.5), minusHalf = _mm512_set1_pd(-0.5);
    w[0] = _mm512_sub_pd(_mm512_add_pd(_mm512_mul_pd(minusHalf, f3), f2), _mm512_mul_pd(half, f));
    w[1] = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(1.5), f3), _mm512_mul_pd(_mm512_set1_pd(2.5), f2)),
                         _mm512_set1_pd(1));
    w[2] = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(-1.5), f3), _mm512_mul_pd(_mm512_set1_pd(2), f2)),
                         _mm512_mul_pd(half, f));
    w[3] = _mm512_sub_pd(_mm512_mul_pd(half, f3), _mm512_mul_pd(half, f2));
}

// Every lane: the conversions below take their masked forms with all lanes set, the same
// instructions, because GCC 12's unmasked ones start from a register it calls undefined and
// warn of it in its own header.
constexpr __mmask8 kAll = 0xFF;

// Eight points at a time where all eight lie on the detector, on one detector row, a column
// apart (see sumSideBySide), else as two fours; the arithmetic lane by lane as in
// resamplePoints.
__attribute__((target("avx2,avx512f,avx512vl"))) void resampleRowAvx512(const float* view, int32_t W, int32_t H,
                                                                        const FrameRow& row, float* out)
{
    const Row4 r = row4(W, H, row);
    const __m512d uRow = _mm512_set1_pd(row.c0 + row.hh * row.sa), zRow = _mm512_set1_pd(row.hh * row.ca);
    const __m512d ca = _mm512_set1_pd(row.ca), sa = _mm512_set1_pd(row.sa), cf = _mm512_set1_pd(row.cf);
    const __m512d one = _mm512_set1_pd(1), uEnd = _mm512_set1_pd(W - 2.0), zEnd = _mm512_set1_pd(H - 2.0);
    const __m512d lanes = _mm512_set_pd(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i steps = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    int32_t k = 0;
    for (; k + 8 <= W; k += 8) {
        const __m512d x = _mm512_sub_pd(_mm512_add_pd(_mm512_set1_pd(k), lanes), cf);
        const __m512d u = _mm512_add_pd(uRow, _mm512_mul_pd(x, ca));
        const __m512d z = _mm512_sub_pd(zRow, _mm512_mul_pd(x, sa));
        const __mmask8 inside = _mm512_cmp_pd_mask(u, one, _CMP_GE_OQ) & _mm512_cmp_pd_mask(z, one, _CMP_GE_OQ) &
                                _mm512_cmp_pd_mask(u, uEnd, _CMP_LT_OQ) & _mm512_cmp_pd_mask(z, zEnd, _CMP_LT_OQ);
        if (inside == 0) continue;
        const __m256i ui = _mm512_maskz_cvttpd_epi32(kAll, u), zi = _mm512_maskz_cvttpd_epi32(kAll, z);
        const int32_t u0 = _mm256_extract_epi32(ui, 0), z0 = _mm256_extract_epi32(zi, 0);
        const __mmask8 same = _mm256_cmpeq_epi32_mask(ui, _mm256_add_epi32(_mm256_set1_epi32(u0), steps)) &
                              _mm256_cmpeq_epi32_mask(zi, _mm256_set1_epi32(z0));
        if (inside != 0xFF || same != 0xFF) {
            points4(view, W, r, k, out);
            points4(view, W, r, k + 4, out);
            continue;
        }
        __m512d wu[4], wz[4];
        cubicWeights8(_mm512_sub_pd(u, _mm512_maskz_cvtepi32_pd(kAll, ui)), wu);
        cubicWeights8(_mm512_sub_pd(z, _mm512_maskz_cvtepi32_pd(kAll, zi)), wz);
        __m512d sum = _mm512_setzero_pd();
        for (int i = 0; i < 4; ++i) {
            const float* p = view + static_cast<size_t>(z0 - 1 + i) * W + (u0 - 1);
            __m512d inner = _mm512_mul_pd(wu[0], _mm512_maskz_cvtps_pd(kAll, _mm256_loadu_ps(p)));
            inner = _mm512_add_pd(inner, _mm512_mul_pd(wu[1], _mm512_maskz_cvtps_pd(kAll, _mm256_loadu_ps(p + 1))));
            inner = _mm512_add_pd(inner, _mm512_mul_pd(wu[2], _mm512_maskz_cvtps_pd(kAll, _mm256_loadu_ps(p + 2))));
            inner = _mm512_add_pd(inner, _mm512_mul_pd(wu[3], _mm512_maskz_cvtps_pd(kAll, _mm256_loadu_ps(p + 3))));
            sum = _mm512_add_pd(sum, _mm512_mul_pd(wz[i], inner));
        }
        _mm256_storeu_ps(out + k, _mm512_maskz_cvtpd_ps(kAll, sum));
    }
    for (; k + 4 <= W; k += 4) points4(view, W, r, k, out);
    resamplePoints(view, W, H, row, out, k);
}

}  // namespace

bool HasRowKernel(RowKernel kernel)
{
    switch (kernel) {
    case RowKernel::plain:
        return true;
    case RowKernel::avx2:
        return __builtin_cpu_supports("avx2");
    case RowKernel::avx512:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    }
    return false;
}

void ResampleRowBy(RowKernel kernel, const float* view, int32_t W, int32_t H, const FrameRow& row, float* out)
{
    switch (kernel) {
    case RowKernel::plain:
        return resamplePoints(view, W, H, row, out, 0);
    case RowKernel::avx2:
        return resampleRowAvx2(view, W, H, row, out);
    case RowKernel::avx512:
        return resampleRowAvx512(view, W, H, row, out);
    }
}

void ResampleRow(const float* view, int32_t W, int32_t H, const FrameRow& row, float* out)
{
    static const RowKernel fastest = HasRowKernel(RowKernel::avx512) ? RowKernel::avx512
                                     : HasRowKernel(RowKernel::avx2) ? RowKernel::avx2
                                                                     : RowKernel::plain;
    ResampleRowBy(fastest, view, W, H, row, out);
}

void ResampleRowPlain(const float* view, int32_t W, int32_t H, const FrameRow& row, float* out)
{
    resamplePoints(view, W, H, row, out, 0);
}
