// The Scan of a HiPic series: corvane's reader behind corvane-find's reading.

#include "hipic_scan.h"

#include <algorithm>
#include <cstring>

#include "error.h"
#include "flat_field.h"
#include "rhp.h"

namespace {

// Copies a series' rows first .. first + count - 1, as the reader left them, into out.
void copyRows(const HiPicSeries& series, int32_t first, int32_t count, float* out)
{
    const int32_t width = series.width;
    for (int32_t r = 0; r < count; ++r)
        std::copy(series.rows[first + r], series.rows[first + r] + width, out + static_cast<size_t>(r) * width);
}

// A second series over the files of an open one, for another thread. Reading a view writes
// only the output block, the row table, the joined path and the catalogue entry's kept
// descriptor: those are its own (its catalogue a copy holding no descriptor, so that no
// descriptor is ever handed between threads and each view is opened by its name), while
// the log's records, the dark and the open-beam images, which reading only reads, are the
// open series'. The dark is the one block it holds through the series' owning pointer
// without owning it, let go before the series is released.
class HiPicReader : public Scan {
public:
    explicit HiPicReader(const HiPicSeries& open)
    {
        HiPicSeries& s = series_;
        s.width = open.width;
        s.height = open.height;
        s.slots = open.slots;
        s.i0_count = open.i0_count;
        s.view_count = open.view_count;
        const size_t dirSize = std::strlen(open.dir.get()) + 1;
        s.dir = MallocArray<char>(static_cast<int64_t>(dirSize));
        s.catalogue = std::unique_ptr<CatalogueEntry[], CatalogueDeleter>(MallocArray<CatalogueEntry>(s.slots).release(),
                                                                          CatalogueDeleter{0});  // the names stay the open series'
        s.records = MallocArray<LogRecord>(static_cast<int64_t>(s.slots) + 1);
        s.i0 = MallocArray<const uint16_t*>(s.i0_count);
        const int64_t pixels = static_cast<int64_t>(s.width) * s.height;
        s.rows = MallocArray<float*>(s.height);
        s.row_block = MallocArray<float>(pixels);
        if (!s.dir || !s.catalogue || !s.records || !s.i0 || !s.rows || !s.row_block)
            Error((std::string(open.dir.get()) + " : no memory for image data.").c_str());
        std::memcpy(s.dir.get(), open.dir.get(), dirSize);
        for (int32_t k = 0; k < s.slots; ++k) {
            s.catalogue[k] = open.catalogue[k];
            s.catalogue[k].kept = -1;
        }
        std::copy(open.records.get(), open.records.get() + s.slots + 1, s.records.get());
        std::copy(open.i0.get(), open.i0.get() + s.i0_count, s.i0.get());
        for (int32_t r = 0; r < s.height; ++r) s.rows[r] = s.row_block.get() + static_cast<int64_t>(r) * s.width;
        s.path.reserve(open.path.capacity());
        s.dark.reset(open.dark.get());
        width = open.width;
        height = open.height;
        views = open.view_count;
    }
    ~HiPicReader() override
    {
        static_cast<void>(series_.dark.release());
        TermReadHiPic(series_);
    }
    HiPicReader(const HiPicReader&) = delete;
    HiPicReader& operator=(const HiPicReader&) = delete;

    void ReadRows(int32_t index, int32_t first, int32_t count, float* out) override
    {
        ReadHiPicRows(series_, index, first, count);
        copyRows(series_, first, count, out);
    }

private:
    HiPicSeries series_;
};

class HiPicScan : public Scan {
public:
    explicit HiPicScan(const std::string& dir)
    {
        InitReadHiPic(dir.c_str(), series_);
        width = series_.width;
        height = series_.height;
        views = series_.view_count;
        facts.kind = "HiPic series";
        facts.hipic = true;
    }
    // A Close already made by the owner is harmless here, since open_ lets the series be released
    // a single time.
    ~HiPicScan() override { Close(); }

    void ReadRows(int32_t index, int32_t first, int32_t count, float* out) override
    {
        ReadHiPicRows(series_, index, first, count);
        copyRows(series_, first, count, out);
    }

    void Close() override
    {
        if (open_) TermReadHiPic(series_);
        open_ = false;
    }

    std::unique_ptr<Scan> Reader() override { return open_ ? std::make_unique<HiPicReader>(series_) : nullptr; }

    OpenBeamRows OpenBeams(int32_t first, int32_t count) const override
    {
        OpenBeamRows rows;
        if (!open_ || first < 0 || count < 1 || count > height - first) return rows;
        rows.runs = OpenBeamRuns(width);
        const size_t start = static_cast<size_t>(first) * static_cast<size_t>(width);
        for (int32_t k = 0; k < series_.i0_count; ++k)
            rows.beams.push_back(OpenBeamRowLogs(width, count, [&](size_t j) {
                return static_cast<double>(series_.i0[k][start + j]) - series_.dark[start + j];
            }));
        for (int32_t v = 0; v < views; ++v) {
            int32_t k = 0;
            double w = 0;
            HiPicOpenBeamPair(series_, v, k, w);
            rows.earlier.push_back(k);
            rows.weight.push_back(w);
        }
        return rows;
    }

    // Whatever a view's file can show (gone, a damaged header, another size, cut short) the
    // reader finds on any one row of it: only an error of the device itself is left for
    // the reading of other rows.
    void Check(int32_t index) override { ReadHiPicRow(series_, index, 0); }

private:
    HiPicSeries series_;
    bool open_ = true;
};

}  // namespace

std::unique_ptr<Scan> OpenHiPicScan(const std::string& dir)
{
    return std::make_unique<HiPicScan>(dir);
}
