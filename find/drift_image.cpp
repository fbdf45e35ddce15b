// The drift image of a scan, read on several threads where the scan gives each a reader,
// and the rows' mean attenuation it is made of.

#include "drift_image.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>

#include "error.h"
#include "large_block.h"
#include "open_beams.h"
#include "threads.h"

namespace {

// Views per chunk of the one-reader path, read into one buffer while the other's means are
// taken: a thread's start is its only synchronisation, so a chunk is large enough to
// outweigh it (16 views of a 49-row band of 2048 columns are 6 MiB).
constexpr int32_t kDriftChunk = 16;
// Views a worker takes at a time where every worker has a reader of its own: few enough to
// share 90 views among 8 workers, enough that neighbouring columns of the image are mostly
// written by one worker.
constexpr int32_t kViewsPerTake = 4;
// Samples of a chunk per worker taking its means, at least, on the one-reader path: a
// quarter of a millisecond of means, against the tens of microseconds a thread's start
// costs (a chunk of a 2-row band of 640 columns is then one worker's, as before).
constexpr size_t kLeastSamplesPerWorker = size_t{1} << 18;
// Workers at most, as the machine is shared with other work: 8 already read the band of a
// 2048 x 64 x 1800 series in 0.043 s against 0.46 s on one thread (12 take 0.030 s).
constexpr unsigned kMostDriftThreads = 8;

// The factors between renormalisations of the running product: 6 factors of float range
// keep a product that starts in [0.5, 1) inside the normal doubles.
constexpr int32_t kFactorsPerRenorm = 6;

// std::frexp of a positive normal double, from its exponent field: the mantissa put in
// [0.5, 1), the exponent added to e. Every product MeanAttenuation renormalises is such a
// double unless a sample is infinite, which the caller checks.
inline double frexpNormal(double p, int64_t& e)
{
    constexpr uint64_t kExponentField = uint64_t{0x7ff} << 52, kHalfExponent = uint64_t{1022} << 52;
    const auto bits = std::bit_cast<uint64_t>(p);
    e += static_cast<int64_t>((bits & kExponentField) >> 52) - 1022;
    return std::bit_cast<double>((bits & ~kExponentField) | kHalfExponent);
}

// The mean from a row's product and exponent, as MeanAttenuation ends.
inline double meanOf(double product, int64_t exponent, int32_t n)
{
    const double sumLog = std::log(product) + static_cast<double>(exponent) * std::numbers::ln2;
    return -sumLog / n;
}

// MeanAttenuation of kLanes rows at once: the same products in the same order for each row,
// their chains interleaved so that one row's multiplications do not wait for each other's.
// A row whose product became infinite (an infinite sample), where the exponent field no
// longer is frexp's, is taken again by MeanAttenuation itself.
constexpr int32_t kLanes = 4;
void laneMeans(const float* const* v, int32_t n, double* means)
{
    double product[kLanes];
    int64_t exponent[kLanes] = {};
    int32_t sinceRenorm[kLanes] = {};
    bool infinite[kLanes] = {};
    std::fill(product, product + kLanes, 1.0);
    for (int32_t k = 0; k < n; ++k)
        for (int32_t l = 0; l < kLanes; ++l) {
            const float x = v[l][k];
            if (!(x > 0)) continue;
            product[l] *= static_cast<double>(x);
            if (++sinceRenorm[l] == kFactorsPerRenorm) {
                infinite[l] = infinite[l] || std::isinf(product[l]);
                product[l] = frexpNormal(product[l], exponent[l]);
                sinceRenorm[l] = 0;
            }
        }
    for (int32_t l = 0; l < kLanes; ++l)
        means[l] = !infinite[l] && !std::isinf(product[l]) ? meanOf(product[l], exponent[l], n) : MeanAttenuation(v[l], n);
}

// Writes the means of the band's rows of view v (rows of width floats) into column v.
void takeMeans(const float* rows, int32_t bandRows, int32_t width, int32_t views, int32_t v, float* image)
{
    MeanAttenuations(rows, bandRows, width, static_cast<size_t>(width), image + v, static_cast<size_t>(views));
}

// The plain path, one view after another on the calling thread: the oracle of the others.
void readPlain(Scan& scan, const RowBand& band, float* image)
{
    std::vector<float> rows(static_cast<size_t>(band.count) * static_cast<size_t>(scan.width));
    for (int32_t v = 0; v < scan.views; ++v) {
        scan.ReadRows(v, band.first, band.count, rows.data());
        for (int32_t r = 0; r < band.count; ++r)
            image[static_cast<size_t>(r) * scan.views + v] =
                static_cast<float>(MeanAttenuation(rows.data() + static_cast<size_t>(r) * scan.width, scan.width));
    }
}

// One reader for every view: this thread reads a chunk of views into one buffer while up to
// `threads` others take the means of the chunk in the other, each a share of its views.
void readPipelined(Scan& scan, const RowBand& band, int threads, float* image)
{
    const int32_t views = scan.views, width = scan.width;
    const size_t perView = static_cast<size_t>(band.count) * static_cast<size_t>(width);
    const int workers = static_cast<int>(std::clamp<size_t>(kDriftChunk * perView / kLeastSamplesPerWorker, 1, static_cast<size_t>(threads)));
    ImageBlock buffers[2] = {ImageBlock(kDriftChunk * perView), ImageBlock(kDriftChunk * perView)};
    std::vector<std::thread> means(static_cast<size_t>(workers));
    const auto share = [&](const float* chunk, int32_t first, int32_t from, int32_t to) {
        for (int32_t k = from; k < to; ++k) takeMeans(chunk + k * perView, band.count, width, views, first + k, image);
    };
    for (int32_t first = 0, b = 0; first < views; first += kDriftChunk, b ^= 1) {
        const int32_t count = std::min(kDriftChunk, views - first);
        float* chunk = buffers[b].data();
        for (int32_t k = 0; k < count; ++k) scan.ReadRows(first + k, band.first, band.count, chunk + k * perView);
        // The other buffer's means must be done before the next chunk is read into it.
        for (std::thread& t : means) JoinThread(t);
        for (int w = 0; w < workers; ++w)
            means[static_cast<size_t>(w)] =
                StartThread(share, chunk, first, count * w / workers, count * (w + 1) / workers);
    }
    for (std::thread& t : means) JoinThread(t);
}

// The first fault the workers' reads returned, by view.
class FirstFault {
public:
    void Add(int32_t view, std::string message)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (message_.empty() || view < view_) view_ = view, message_ = std::move(message);
        seen_.store(true);
    }
    bool Seen() const { return seen_.load(); }
    // Ends the process with the fault's line, when there is one.
    void Report() const
    {
        if (!message_.empty()) Error(message_.c_str());
    }

private:
    std::mutex mutex_;
    std::atomic<bool> seen_{false};
    int32_t view_ = 0;
    std::string message_;
};

// A reader for each worker: the workers read and take the means of views kViewsPerTake at a
// time, in order, while this thread checks every view, in view order, ahead of them (see
// Scan::Check): a faulty file that a reader cannot return ends the run here, with the
// message and on the view that reading one view after another gives, and never from two
// workers at once. The faults the readers do return stop the taking of views; every view
// before the first of them has been read by then, so it is the one reported.
void readParallel(Scan& scan, const RowBand& band, std::vector<std::unique_ptr<Scan>>& readers, float* image)
{
    const int32_t views = scan.views, width = scan.width;
    std::atomic<int32_t> checked{0}, next{0};
    FirstFault fault;
    const auto work = [&](Scan& reader) {
        std::vector<float> rows(static_cast<size_t>(band.count) * static_cast<size_t>(width));
        while (!fault.Seen()) {
            const int32_t first = next.fetch_add(kViewsPerTake);
            if (first >= views) return;
            const int32_t end = std::min(first + kViewsPerTake, views);
            for (int32_t c = checked.load(); c < end; c = checked.load()) checked.wait(c);
            for (int32_t v = first; v < end; ++v) {
                if (std::string f = reader.TryReadRows(v, band.first, band.count, rows.data()); !f.empty()) {
                    fault.Add(v, std::move(f));
                    return;
                }
                takeMeans(rows.data(), band.count, width, views, v, image);
            }
        }
    };
    std::vector<std::thread> workers;
    for (const std::unique_ptr<Scan>& reader : readers) workers.push_back(StartThread(work, std::ref(*reader)));
    for (int32_t v = 0; v < views; ++v) {
        scan.Check(v);
        checked.store(v + 1);
        if ((v + 1) % kViewsPerTake == 0 || v + 1 == views) checked.notify_all();
    }
    for (std::thread& t : workers) JoinThread(t);
    fault.Report();
}

}  // namespace

RowBand DriftBand(int32_t height, int lowestLayer, int highestLayer, int32_t margin)
{
    if (height <= kWholeHeight) return {0, height};
    const int middle = lowestLayer + (highestLayer - lowestLayer) / 2;
    const int32_t first = std::clamp<int32_t>(middle - margin, 0, height - 1);
    const int32_t last = std::clamp<int32_t>(middle + margin, 0, height - 1);
    return {first, last - first + 1};
}

double MeanAttenuation(const float* v, int32_t n)
{
    if (n <= 0) return 0;
    // sum ln v = ln(product) + exponent * ln 2, the product renormalised to [0.5, 1) often
    // enough that no factor of float range can carry it out of double range.
    double product = 1;
    int64_t exponent = 0;
    int32_t sinceRenorm = 0;
    for (int32_t k = 0; k < n; ++k) {
        const float x = v[k];
        if (!(x > 0)) continue;
        product *= static_cast<double>(x);
        if (++sinceRenorm == kFactorsPerRenorm) {
            int e = 0;
            product = std::frexp(product, &e);
            exponent += e;
            sinceRenorm = 0;
        }
    }
    return meanOf(product, exponent, n);
}

void MeanAttenuations(const float* rows, int32_t count, int32_t n, size_t stride, float* means, size_t step)
{
    int32_t r = 0;
    if (n > 0)
        for (; r + kLanes <= count; r += kLanes) {
            const float* v[kLanes];
            double m[kLanes];
            for (int32_t l = 0; l < kLanes; ++l) v[l] = rows + static_cast<size_t>(r + l) * stride;
            laneMeans(v, n, m);
            for (int32_t l = 0; l < kLanes; ++l) means[static_cast<size_t>(r + l) * step] = static_cast<float>(m[l]);
        }
    for (; r < count; ++r) means[static_cast<size_t>(r) * step] = static_cast<float>(MeanAttenuation(rows + static_cast<size_t>(r) * stride, n));
}

int DriftThreads()
{
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMostDriftThreads));
}

std::vector<float> ReadDriftImage(Scan& scan, const RowBand& band)
{
    return ReadDriftImage(scan, band, DriftThreads());
}

std::vector<float> ReadDriftImage(Scan& scan, const RowBand& band, int threads)
{
    std::vector<float> image(static_cast<size_t>(band.count) * static_cast<size_t>(scan.views));
    if (threads <= 1) {
        readPlain(scan, band, image.data());
        return image;
    }
    std::vector<std::unique_ptr<Scan>> readers;
    for (int k = 0; k < threads; ++k) {
        std::unique_ptr<Scan> reader = scan.Reader();
        if (!reader) break;
        readers.push_back(std::move(reader));
    }
    if (static_cast<int>(readers.size()) == threads) readParallel(scan, band, readers, image.data());
    else readPipelined(scan, band, threads - 1, image.data());
    return image;
}

BeamNoise DriftImageNoise(const Scan& scan, const RowBand& band)
{
    return OpenBeamNoise(scan.OpenBeams(band.first, band.count), scan.views, band.count);
}
