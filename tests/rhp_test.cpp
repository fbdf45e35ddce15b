// The series reader called in-process: ordering of the catalogue, the normalised values
// against an independent double-precision evaluation, and the faults of reading a view.

#include "rhp.h"

#include "hipic_fixture.h"
#include "hipic_write.h"
#include "normalise.h"
#include "process.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Every value is one rounding of the double quotient to float, so it may differ from the
// double evaluation by half a unit in the last place of a float: relative 2^-24, taken
// as 2^-23 to leave room for the double evaluation's own last-bit differences.
constexpr double kRelTolerance = 1.0 / (1 << 23);

// An extended regular expression that matches text exactly.
std::string Exactly(const std::string& text)
{
    std::string out = "^";
    for (char c : text) {
        if (std::strchr(".[]{}()*+?^$|\\", c) != nullptr) out += '\\';
        out += c;
    }
    return out + "$";
}

// The transmission of one pixel, written from the definition: open beam interpolated in
// time between the pair of open-beam images that bracket T (the outer pairs extended).
double ExpectedValue(const std::vector<double>& times, const std::vector<const std::vector<uint16_t>*>& beams,
                     const std::vector<uint16_t>& dark, const std::vector<uint16_t>& view, double T, size_t j)
{
    const size_t n = times.size();
    size_t k = 0;  // last pair start at or before T, never beyond the last pair
    for (size_t i = 1; i + 1 < n; ++i)
        if (times[i] <= T) k = i;
    const double w = (T - times[k]) / (times[k + 1] - times[k]);
    const double open = (1 - w) * (*beams[k])[j] + w * (*beams[k + 1])[j];
    const double D = open - dark[j];
    const double N = static_cast<double>(view[j]) - dark[j];
    return D > 0 && N > 0 ? N / D : 0.0;
}

class RhpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"RHP_O", "RHP_D", "RHP_Q"}) unsetenv(name);
    }
    void TearDown() override { TermReadHiPic(series); }

    // Writes the fixture and opens it.
    void Open(const FixtureSeries& s)
    {
        WriteSeries(dir.path(), s);
        InitReadHiPic(dir.path().c_str(), series);
    }

    std::vector<float> Row(int r) const
    {
        return std::vector<float>(series.rows[r], series.rows[r] + series.width);
    }
    std::vector<float> Image() const
    {
        return std::vector<float>(series.row_block.get(), series.row_block.get() + series.width * series.height);
    }

    TempDir dir;
    HiPicSeries series;
};

// Three open-beam images (logged out of time order) and views before, at, between and after
// their times, logged in an order that differs from their sort keys. Pixels 0..3 are set
// aside for hand-checked cases, the rest are pseudo-random.
struct ThreeBeamSeries {
    FixtureSeries s;
    std::vector<double> beamTimes{10, 20, 40};
    std::vector<int> beamSeq{31, 30, 32};
    std::vector<double> viewTimes{5, 10, 15, 20, 30, 40, 50};
    std::vector<double> viewKeys{3, 0, 6, 1, 5, 2, 4};
    // Open beam minus dark at pixel 3 for each view time: extrapolated below 10, flat from 20.
    std::vector<double> pixel3Beam{500, 1000, 1500, 2000, 2000, 2000, 2000};

    ThreeBeamSeries()
    {
        s.width = 7;
        s.height = 5;
        s.dark = s.Pattern(7, 90, 110);
        s.dark[2] = s.dark[3] = 100;
        std::vector<std::vector<uint16_t>> beams;
        for (int b = 0; b < 3; ++b) {
            beams.push_back(s.Pattern(40 + b, 2500, 4000));
            beams[b][1] = 50;   // open beam below the dark level
            beams[b][2] = 600;  // with view 1100: (1100-100)/(600-100) = 2
        }
        beams[0][3] = 1100;  // time 10
        beams[1][3] = 2100;  // time 20
        beams[2][3] = 2100;  // time 40
        for (int b : {2, 0, 1}) s.AddI0(beamSeq[b], beamTimes[b], beams[b]);
        for (size_t v = 0; v < viewTimes.size(); ++v) {
            std::vector<uint16_t> px = s.Pattern(60 + static_cast<uint32_t>(v), 50, 3000);
            px[0] = s.dark[0];  // view equal to dark
            px[1] = 3000;
            px[2] = 1100;
            px[3] = static_cast<uint16_t>(100 + pixel3Beam[v]);  // exactly the open beam
            s.AddView(static_cast<int>(11 + (v * 3) % 7), viewTimes[v], viewKeys[v], px);
        }
    }
    const FixtureImage& Beam(double time) const
    {
        for (const FixtureImage& im : s.images)
            if (im.kind == 0 && im.time == time) return im;
        throw std::logic_error("no beam");
    }
    // The view with the given sort key, and its position in viewTimes.
    size_t ViewByKey(double key) const
    {
        return static_cast<size_t>(std::find(viewKeys.begin(), viewKeys.end(), key) - viewKeys.begin());
    }
    const FixtureImage& View(size_t v) const
    {
        size_t seen = 0;
        for (const FixtureImage& im : s.images)
            if (im.kind == 1 && seen++ == v) return im;
        throw std::logic_error("no view");
    }
};

TEST_F(RhpTest, CatalogueIsOrderedViewsByKeyThenBeamsByTime)
{
    ThreeBeamSeries t;
    Open(t.s);
    ASSERT_EQ(series.view_count, 7);
    ASSERT_EQ(series.i0_count, 3);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(series.records[i].kind, 1);
        EXPECT_EQ(series.records[i].sort_key, i);
    }
    for (int k = 0; k < 3; ++k) {
        const LogRecord& r = series.records[7 + k];
        EXPECT_EQ(r.kind, 0);
        EXPECT_EQ(r.time, t.beamTimes[k]);
        EXPECT_EQ(r.seq, t.beamSeq[k]);
        // Each open-beam image was loaded into the slot of its time order.
        EXPECT_EQ(std::memcmp(series.i0[k], t.Beam(t.beamTimes[k]).pixels.data(), 2 * 35), 0) << k;
    }
    for (int n = 10; n <= series.slots; ++n) EXPECT_EQ(series.records[n].kind, -1) << n;
    for (int r = 0; r < series.height; ++r) EXPECT_EQ(series.rows[r], series.row_block.get() + r * series.width);
}

TEST_F(RhpTest, ValuesMatchDoublePrecisionEvaluation)
{
    ThreeBeamSeries t;
    Open(t.s);
    std::vector<const std::vector<uint16_t>*> beams;
    for (double time : t.beamTimes) beams.push_back(&t.Beam(time).pixels);

    for (int index = 0; index < series.view_count; ++index) {
        SCOPED_TRACE("view index " + std::to_string(index));
        const size_t v = t.ViewByKey(index);
        const FixtureImage& view = t.View(v);
        ReadHiPic(series, index);
        int zeros = 0;
        for (int r = 0; r < series.height; ++r) {
            for (int c = 0; c < series.width; ++c) {
                const size_t j = static_cast<size_t>(r) * series.width + c;
                const double expected = ExpectedValue(t.beamTimes, beams, t.s.dark, view.pixels, view.time, j);
                const float got = series.rows[r][c];
                if (expected == 0.0) {
                    EXPECT_EQ(got, 0.0f) << "pixel " << j;
                    ++zeros;
                } else {
                    EXPECT_NEAR(got, expected, kRelTolerance * std::fabs(expected)) << "pixel " << j;
                }
            }
        }
        EXPECT_GE(zeros, 2);  // at least pixels 0 and 1
        // Hand-checked pixels: view equal to dark, open beam below dark, the value 2, and
        // a view equal to the open beam, whose pair choice and extrapolation decide D.
        EXPECT_EQ(series.rows[0][0], 0.0f);
        EXPECT_EQ(series.rows[0][1], 0.0f);
        EXPECT_EQ(series.rows[0][2], 2.0f);
        EXPECT_FLOAT_EQ(series.rows[0][3], 1.0f) << "open beam " << t.pixel3Beam[v] << " at time " << t.viewTimes[v];
    }
}

TEST_F(RhpTest, ExtrapolatesBeforeFirstOpenBeam)
{
    // Open-beam times 10 and 20, view at 5: w = -0.5, open beam 1.5 a - 0.5 b.
    FixtureSeries s;
    s.width = 2;
    s.height = 1;
    s.dark = {100, 100};
    s.AddI0(1, 10, {1100, 700}).AddI0(2, 20, {2100, 900});
    s.AddView(3, 5, 0, {400, 500}).AddView(4, 15, 1, {1600, 900});
    Open(s);
    ReadHiPic(series, 0);
    // pixel 0: 1.5*1100 - 0.5*2100 - 100 = 500, (400-100)/500; pixel 1: 1.5*700 - 0.5*900 - 100 = 500
    EXPECT_EQ(series.rows[0][0], static_cast<float>(300.0 / 500.0));
    EXPECT_EQ(series.rows[0][1], static_cast<float>(400.0 / 500.0));
    ReadHiPic(series, 1);
    // midway: 1600 - 100 = 1500 over 1500; 800 over 700
    EXPECT_EQ(series.rows[0][0], 1.0f);
    EXPECT_EQ(series.rows[0][1], static_cast<float>(800.0 / 700.0));
}

TEST_F(RhpTest, SingleOpenBeamSpansEveryView)
{
    FixtureSeries s;
    s.width = 5;
    s.height = 4;
    s.dark = s.Pattern(3, 80, 120);
    const std::vector<uint16_t> beam = s.Pattern(4, 2000, 3000);
    s.AddView(5, -7.5, 2, s.Pattern(5, 100, 2500));
    s.AddI0(9, 3.25, beam);
    s.AddView(6, 12, 0, s.Pattern(6, 100, 2500));
    s.AddView(7, 40, 1, s.Pattern(7, 100, 2500));
    Open(s);

    ASSERT_EQ(series.i0_count, 2);
    EXPECT_EQ(series.i0[0], series.i0[1]);
    const LogRecord& first = series.records[series.view_count];
    const LogRecord& second = series.records[series.view_count + 1];
    EXPECT_EQ(first.time, -7.5 - 1e-9);
    EXPECT_EQ(second.time, 40 + 1e-9);
    EXPECT_EQ(first.seq, 9);
    EXPECT_EQ(second.seq, 9);
    EXPECT_EQ(second.kind, 0);

    const int imageOfIndex[3] = {2, 3, 0};  // the views with sort keys 0, 1 and 2
    for (int index = 0; index < 3; ++index) {
        ReadHiPic(series, index);
        const std::vector<uint16_t>& view = s.images[imageOfIndex[index]].pixels;
        for (size_t j = 0; j < view.size(); ++j) {
            const double N = static_cast<double>(view[j]) - s.dark[j];
            const double expected = N > 0 ? N / (static_cast<double>(beam[j]) - s.dark[j]) : 0.0;
            EXPECT_NEAR(series.row_block[j], expected, kRelTolerance * expected) << index << " pixel " << j;
        }
    }
}

TEST_F(RhpTest, RereadingGivesIdenticalRowsAndAnotherViewOverwritesAll)
{
    Open(SimpleSeries(9, 6, 3));
    float* const* table = series.rows.get();
    std::fill(series.row_block.get(), series.row_block.get() + 54, std::numeric_limits<float>::quiet_NaN());
    ReadHiPic(series, 0);
    const std::vector<float> first = Image();
    ReadHiPic(series, 2);
    const std::vector<float> other = Image();
    ReadHiPic(series, 0);
    EXPECT_EQ(std::memcmp(first.data(), Image().data(), first.size() * sizeof(float)), 0);
    EXPECT_NE(first, other);
    for (float v : other) EXPECT_FALSE(std::isnan(v));
    EXPECT_EQ(series.rows.get(), table);
    for (int r = 0; r < series.height; ++r) EXPECT_EQ(series.rows[r], series.row_block.get() + r * 9);
}

// Faults found only when a view is read: the view file is damaged after the series opened.
struct ViewFault {
    const char* name;
    int index;
    // Replaces q4.img (the view of index 1) with these bytes; empty means leave it.
    std::vector<uint8_t> (*bytes)(const FixtureSeries&);
    const char* subject;  // prefix of the message, after the directory when it starts with "/"
    const char* message;
};

void PrintTo(const ViewFault& f, std::ostream* os) { *os << f.name; }

std::vector<uint8_t> Keep(const FixtureSeries&) { return {}; }
std::vector<uint8_t> ShortPixels(const FixtureSeries& s)
{
    std::vector<uint8_t> b = HiPicImageBytes(s.width, s.height, s.Flat(700));
    b.resize(b.size() - 1);
    return b;
}
std::vector<uint8_t> Narrower(const FixtureSeries& s)
{
    return HiPicImageBytes(static_cast<uint16_t>(s.width - 1), s.height,
                           std::vector<uint16_t>(static_cast<size_t>(s.width - 1) * s.height, 700));
}
std::vector<uint8_t> Taller(const FixtureSeries& s)
{
    return HiPicImageBytes(s.width, static_cast<uint16_t>(s.height + 1),
                           std::vector<uint16_t>(static_cast<size_t>(s.width) * (s.height + 1), 700));
}
std::vector<uint8_t> WrongType(const FixtureSeries& s) { return HiPicImageBytes(s.width, s.height, s.Flat(700), "", 3); }
std::vector<uint8_t> EndsInSkippedBytes(const FixtureSeries&) { return {'I', 'M', 0, 0, 4, 0, 3, 0, 0, 0, 0, 0, 2, 0, 0}; }
std::vector<uint8_t> Truncated(const FixtureSeries&) { return {'I', 'M', 0}; }

// The same faults whether the whole view, one row of it or a run of rows is read.
enum class Reader { Whole, FirstRow, LastRow, MiddleRows, AllRows };

class RhpViewFaultTest : public RhpTest, public ::testing::WithParamInterface<std::tuple<ViewFault, Reader>> {};

TEST_P(RhpViewFaultTest, EndsTheRunWithItsMessage)
{
    const auto& [f, reader] = GetParam();
    const FixtureSeries s = SimpleSeries(4, 3, 3);
    Open(s);
    const std::vector<uint8_t> bytes = f.bytes(s);
    if (!bytes.empty()) WriteFileBytes(dir / "q4.img", bytes);
    const std::string subject = f.subject[0] == '/' ? dir.path() + f.subject : f.subject;
    const auto read = [&, reader = reader, index = f.index] {
        if (reader == Reader::Whole) ReadHiPic(series, index);
        if (reader == Reader::FirstRow) ReadHiPicRow(series, index, 0);
        if (reader == Reader::LastRow) ReadHiPicRow(series, index, series.height - 1);
        if (reader == Reader::MiddleRows) ReadHiPicRows(series, index, 1, series.height - 2);
        if (reader == Reader::AllRows) ReadHiPicRows(series, index, 0, series.height);
    };
    EXPECT_EXIT(read(), ::testing::ExitedWithCode(1), Exactly(subject + " : " + f.message + "\n"));
}

std::string FaultName(const ::testing::TestParamInfo<RhpViewFaultTest::ParamType>& info)
{
    static const char* const readers[] = {"Whole", "FirstRow", "LastRow", "MiddleRows", "AllRows"};
    return std::string(std::get<0>(info.param).name) + readers[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RhpViewFaultTest,
    ::testing::Combine(
        ::testing::Values(ViewFault{"IndexBelowZero", -1, Keep, "-1", "bad sequence number."},
                          ViewFault{"IndexEqualToViewCount", 3, Keep, "3", "bad sequence number."},
                          ViewFault{"ShortPixelBlock", 1, ShortPixels, "/q4.img", "data read error."},
                          ViewFault{"HeaderEndsInSkippedBytes", 1, EndsInSkippedBytes, "/q4.img", "data read error."},
                          ViewFault{"NarrowerThanSeries", 1, Narrower, "/q4.img", "image size not match."},
                          ViewFault{"TallerThanSeries", 1, Taller, "/q4.img", "image size not match."},
                          ViewFault{"WrongImageType", 1, WrongType, "/q4.img", "bad image type."},
                          ViewFault{"TruncatedHeader", 1, Truncated, "/q4.img", "bad comment length."}),
        ::testing::Values(Reader::Whole, Reader::FirstRow, Reader::LastRow, Reader::MiddleRows, Reader::AllRows)),
    FaultName);

TEST_F(RhpTest, RowOutsideImageOrViewOutsideSeries)
{
    Open(SimpleSeries(4, 3, 3));
    EXPECT_EXIT(ReadHiPicRow(series, 0, -1), ::testing::ExitedWithCode(1), Exactly("-1 : bad row number.\n"));
    EXPECT_EXIT(ReadHiPicRow(series, 0, 3), ::testing::ExitedWithCode(1), Exactly("3 : bad row number.\n"));
    EXPECT_EXIT(ReadHiPicRow(series, 3, 3), ::testing::ExitedWithCode(1), Exactly("3 : bad sequence number.\n"));
}

TEST_F(RhpTest, RowRangeOutsideImage)
{
    Open(SimpleSeries(4, 3, 3));
    // A run of rows names its first row when that is off the image, else the last row asked
    // for; a count that would wrap a 32-bit sum still names the true last row.
    struct Case {
        int32_t first, count;
        const char* message;
    };
    const Case cases[] = {
        {-1, 2, "-1 : bad row number.\n"},
        {3, 1, "3 : bad row number.\n"},
        {1, 3, "3 : bad row number.\n"},
        {0, 0, "-1 : bad row number.\n"},
        {2, -5, "-4 : bad row number.\n"},
        {2, 2147483647, "2147483648 : bad row number.\n"},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(ReadHiPicRows(series, 0, c.first, c.count), ::testing::ExitedWithCode(1), Exactly(c.message))
            << c.first << " " << c.count;
    EXPECT_EXIT(ReadHiPicRows(series, 3, 9, 9), ::testing::ExitedWithCode(1), Exactly("3 : bad sequence number.\n"));
}

TEST_F(RhpTest, RowsReadEqualThoseRowsOfWholeViewAndTouchNoOther)
{
    ThreeBeamSeries t;
    Open(t.s);
    const int width = series.width;
    const int height = series.height;
    for (int index = 0; index < series.view_count; ++index) {
        ReadHiPic(series, index);
        const std::vector<float> whole = Image();
        for (int first = 0; first < height; ++first) {
            for (int count = 1; first + count <= height; ++count) {
                SCOPED_TRACE(std::to_string(index) + " rows " + std::to_string(first) + " count " + std::to_string(count));
                std::fill(series.row_block.get(), series.row_block.get() + whole.size(), std::numeric_limits<float>::quiet_NaN());
                ReadHiPicRows(series, index, first, count);
                for (int r = 0; r < height; ++r) {
                    if (r >= first && r < first + count) {
                        EXPECT_EQ(std::memcmp(series.rows[r], whole.data() + r * width, width * sizeof(float)), 0) << "row " << r;
                    } else {
                        for (int c = 0; c < width; ++c) EXPECT_TRUE(std::isnan(series.rows[r][c])) << "row " << r;
                    }
                }
            }
        }
    }
}

TEST_F(RhpTest, RowReadEqualsThatRowOfWholeViewAndTouchesNoOther)
{
    ThreeBeamSeries t;
    Open(t.s);
    const int width = series.width;
    for (int index = 0; index < series.view_count; ++index) {
        ReadHiPic(series, index);
        const std::vector<float> whole = Image();
        for (int r = 0; r < series.height; ++r) {
            std::fill(series.row_block.get(), series.row_block.get() + whole.size(), std::numeric_limits<float>::quiet_NaN());
            ReadHiPicRow(series, index, r);
            EXPECT_EQ(std::memcmp(series.rows[r], whole.data() + r * width, width * sizeof(float)), 0) << index << " row " << r;
            for (int other = 0; other < series.height; ++other) {
                if (other == r) continue;
                for (int c = 0; c < width; ++c) EXPECT_TRUE(std::isnan(series.rows[other][c])) << index << " row " << r;
            }
        }
    }
}

// Descriptors this process has open.
int OpenDescriptors()
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Each image named by the log is opened once in a run: the stream through which its header
// was checked waits for its first read, which releases it; later reads open the file anew.
TEST_F(RhpTest, EachViewOpenedOnceThenAnew)
{
    const int before = OpenDescriptors();
    Open(SimpleSeries(4, 3, 5));
    // Five views wait; the two open-beam images were read while the series opened.
    EXPECT_EQ(OpenDescriptors(), before + 5);
    ReadHiPic(series, 0);
    ReadHiPicRow(series, 1, 2);
    ReadHiPicRows(series, 2, 0, 3);
    EXPECT_EQ(OpenDescriptors(), before + 2);
    ReadHiPic(series, 0);
    EXPECT_EQ(OpenDescriptors(), before + 2);
    TermReadHiPic(series);
    EXPECT_EQ(OpenDescriptors(), before);
}

// With fewer descriptors to spare than views, the views beyond the budget are opened when
// read, instead of the series running out of descriptors; every view still reads as it does
// when opened anew.
TEST_F(RhpTest, ViewsBeyondTheDescriptorBudgetAreOpenedWhenRead)
{
    WriteSeries(dir.path(), SimpleSeries(5, 3, 100));
    const auto readEveryView = [this] {
        // Room for about ten waiting views beside the reserve, far fewer than 100.
        const int limit = OpenDescriptors() + 64 + 10;
        const rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_NOFILE, &r) != 0) std::exit(3);
        InitReadHiPic(dir.path().c_str(), series);
        std::vector<float> rows(15);
        for (int i = 0; i < series.view_count; ++i) {
            ReadHiPicRows(series, i, 0, 3);
            std::copy(series.row_block.get(), series.row_block.get() + 15, rows.begin());
            ReadHiPic(series, i);
            if (std::memcmp(rows.data(), series.row_block.get(), sizeof(float) * 15) != 0) std::exit(2);
        }
        std::exit(0);
    };
    EXPECT_EXIT(readEveryView(), ::testing::ExitedWithCode(0), "^$");
}

// A view replaced by another file after the series opened is read from the new file, with
// the new file's faults, as a fresh open would.
TEST_F(RhpTest, ViewReplacedAfterOpeningIsReadAnew)
{
    Open(SimpleSeries(4, 3, 2));
    WriteHiPicImage(dir / "new.img", 3, 3, std::vector<uint16_t>(9, 700));
    std::filesystem::rename(dir / "new.img", dir / "q3.img");
    EXPECT_EXIT(ReadHiPicRow(series, 0, 1), ::testing::ExitedWithCode(1), Exactly(dir / "q3.img : image size not match.\n"));
}

// The catalogue holds one entry per image file, whatever numbers the names carry.
TEST_F(RhpTest, CatalogueHasOneEntryPerFile)
{
    const FixtureSeries s = SimpleSeries(4, 3, 2);
    WriteSeries(dir.path(), s);
    for (const char* stray : {"q2147483647.img", "q300000000.img", "Q7.IMG"}) WriteFileText(dir / stray, "junk");
    InitReadHiPic(dir.path().c_str(), series);
    ASSERT_EQ(series.slots, 7);
    const int32_t numbers[] = {1, 2, 3, 4, 7, 300000000, 2147483647};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(series.catalogue[k].seq, numbers[k]) << k;
    EXPECT_STREQ(series.catalogue[4].name, "Q7.IMG");
}

TEST_F(RhpTest, ViewFileRemovedAfterOpening)
{
    Open(SimpleSeries(4, 3, 2));
    ASSERT_EQ(std::remove((dir / "q3.img").c_str()), 0);
    EXPECT_EXIT(ReadHiPic(series, 0), ::testing::ExitedWithCode(1), Exactly(dir / "q3.img : file not open.\n"));
}

}  // namespace

// The four-at-a-time normalisation is the plain one's to the bit, in place as the reader
// uses it (raw samples in the first half of the floats' own storage), for every count up
// to a few blocks and for samples at and below the dark level and open beams at it.
TEST(Normalise, FastIsThePlainOneBitForBit)
{
    std::mt19937 gen(9);
    std::uniform_int_distribution<int> level(0, 5000), pick(0, 9);
    for (uint64_t count = 0; count <= 37; ++count)
        for (const double w : {0.0, 0.37, 1.0, -0.2, 1.6}) {
            std::vector<uint16_t> dark(count), a(count), b(count), raw(count);
            for (uint64_t j = 0; j < count; ++j) {
                dark[j] = static_cast<uint16_t>(100 + pick(gen));
                a[j] = static_cast<uint16_t>(pick(gen) == 0 ? dark[j] : 3000 + level(gen));
                b[j] = static_cast<uint16_t>(pick(gen) == 0 ? 0 : 3000 + level(gen));
                raw[j] = static_cast<uint16_t>(pick(gen) == 0 ? dark[j] - pick(gen) : level(gen));
            }
            std::vector<float> fast(count + 1), plain(count + 1);
            for (uint64_t j = 0; j < count; ++j) {
                // Low byte first, as the files hold them.
                reinterpret_cast<unsigned char*>(fast.data())[2 * j] = static_cast<unsigned char>(raw[j] & 0xff);
                reinterpret_cast<unsigned char*>(fast.data())[2 * j + 1] = static_cast<unsigned char>(raw[j] >> 8);
            }
            plain = fast;
            NormaliseBackward(dark.data(), a.data(), b.data(), w, fast.data(), count);
            NormaliseBackwardPlain(dark.data(), a.data(), b.data(), w, plain.data(), count);
            for (uint64_t j = 0; j < count; ++j) {
                ASSERT_EQ(std::bit_cast<uint32_t>(fast[j]), std::bit_cast<uint32_t>(plain[j]))
                    << "count " << count << " w " << w << " sample " << j << ": " << fast[j] << " " << plain[j];
                const double D = (1 - w) * a[j] + w * b[j] - dark[j], N = static_cast<double>(raw[j]) - dark[j];
                EXPECT_EQ(plain[j], D > 0 && N > 0 ? static_cast<float>(N / D) : 0.0f) << count << " " << j;
            }
        }
}
