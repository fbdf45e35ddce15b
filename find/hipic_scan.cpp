// The Scan of a HiPic series: corvane's reader behind corvane-find's reading.

#include "hipic_scan.h"

#include <algorithm>

#include "rhp.h"

namespace {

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
        // The reader fills series_.rows at absolute row numbers, while out is packed from its
        // start: with first = 100 and r = 2, rows[102] goes to out + 2 * width.
        ReadHiPicRows(series_, index, first, count);
        for (int32_t r = 0; r < count; ++r)
            std::copy(series_.rows[first + r], series_.rows[first + r] + width, out + static_cast<size_t>(r) * width);
    }

    void Close() override
    {
        if (open_) TermReadHiPic(series_);
        open_ = false;
    }

private:
    HiPicSeries series_;
    bool open_ = true;
};

}  // namespace

std::unique_ptr<Scan> OpenHiPicScan(const std::string& dir)
{
    return std::make_unique<HiPicScan>(dir);
}
