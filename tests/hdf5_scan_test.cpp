// The HDF5 reader on scans that libhdf5 writes: the normalised samples of every view against a
// double-precision oracle for a table of layouts, sample types and storages; what it says of
// the scan; the choice among NXtomo entries; files held in memory; and a real scan.

#include "hdf5_fixture.h"
#include "hdf5_scan.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Layout = Hdf5ScanLayout;

// Opens path, failing the test with the reader's fault instead of ending the process.
std::unique_ptr<Scan> Open(const std::string& path, const std::string& entry = "")
{
    // A failed open is reported as a non-fatal failure and still returns null, so each caller has
    // to ASSERT the pointer before using it.
    std::string fault;
    std::unique_ptr<Scan> scan = OpenHdf5File(Hid(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)), path, entry, fault);
    EXPECT_TRUE(scan) << fault;
    return scan;
}

// Matches a whole note exactly and ignores the others, so a test can look for one note without
// fixing the full list.
bool HasNote(const Scan& scan, const std::string& note)
{
    return std::find(scan.facts.notes.begin(), scan.facts.notes.end(), note) != scan.facts.notes.end();
}

// Every view read whole, row by row and as a band of rows, against the oracle, bit for bit.
void ExpectSamples(Scan& scan, const Hdf5ScanTruth& truth, const std::string& name)
{
    // The counts must agree before the loop, because want steps through truth.normalised by view.
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_EQ(scan.views, truth.views) << name;
    const auto W = static_cast<size_t>(scan.width), H = static_cast<size_t>(scan.height);
    // Sized for a whole view and used again for the shorter reads, which fill only its front.
    std::vector<float> got(W * H);
    for (int32_t v = 0; v < scan.views; ++v) {
        const float* want = truth.normalised.data() + static_cast<size_t>(v) * W * H;
        scan.ReadRows(v, 0, scan.height, got.data());
        // memcmp lets no rounding difference through and even tells 0 from -0, so the reader must
        // reach the very float the oracle holds.
        ASSERT_EQ(std::memcmp(got.data(), want, W * H * sizeof(float)), 0) << name << " view " << v;
        for (int32_t r = 0; r < scan.height; ++r) {
            // The row asked for lands at the start of got, wherever it lies in the view, so only
            // the oracle's pointer moves on by r * W.
            scan.ReadRows(v, r, 1, got.data());
            ASSERT_EQ(std::memcmp(got.data(), want + r * W, W * sizeof(float)), 0) << name << " view " << v << " row " << r;
        }
        // Rows 3 and 4: a read that neither starts at row 0 nor stops after one row. It needs
        // views at least five rows high.
        scan.ReadRows(v, 3, 2, got.data());
        ASSERT_EQ(std::memcmp(got.data(), want + 3 * W, 2 * W * sizeof(float)), 0) << name << " view " << v << " band";
    }
}

// The cases are filled in by position, and trailing members left out keep the defaults below. A
// new member therefore belongs at the end, or the existing rows shift their meaning.
struct LayoutCase {
    const char* name;
    Layout layout;
    // The H5T_ names are run-time ids that libhdf5 sets up when first used, not compile-time
    // constants. They belong to the library and are not closed here.
    hid_t type;
    Hdf5Storage storage;
    bool radians = false;
    int flatsBefore = 2, flatsAfter = 2, darks = 2;
    bool invalidFrame = false;
};

TEST(Hdf5Scan, ReadRowsGivesTheNormalisedSamplesOfEveryLayout)
{
    TempDir dir;
    // The three counts after the radians flag are flats before, flats after and darks: "false, 0,
    // 0, 2" gives darks without open beams, and "false, 0, 0, 0" gives neither. The name also
    // becomes the file's name, so keep it unique and fit for a path.
    const std::vector<LayoutCase> cases = {
        {"dxchange_u16", Layout::DXchange, H5T_STD_U16LE, {}},
        {"dxchange_u16_be", Layout::DXchange, H5T_STD_U16BE, {}},
        {"dxchange_i16_gzip", Layout::DXchange, H5T_STD_I16LE, {1, 6, false}},
        {"dxchange_f32_gzip_shuffle", Layout::DXchange, H5T_IEEE_F32LE, {1, 6, true}},
        {"dxchange_f64_chunks_of_four", Layout::DXchange, H5T_IEEE_F64LE, {4, 0, false}},
        {"dxchange_i32_radians", Layout::DXchange, H5T_STD_I32LE, {}, true},
        {"dxchange_u8", Layout::DXchange, H5T_STD_U8LE, {}},
        {"dxchange_i8_gzip", Layout::DXchange, H5T_STD_I8LE, {1, 1, true}},
        {"dxchange_u32_darks_only", Layout::DXchange, H5T_STD_U32LE, {}, false, 0, 0, 2},
        {"dxchange_normalised_f32", Layout::DXchange, H5T_IEEE_F32LE, {}, false, 0, 0, 0},
        {"nxtomo_u16", Layout::NXtomo, H5T_STD_U16LE, {}, false, 2, 2, 2, true},
        {"nxtomo_u32_gzip_radians", Layout::NXtomo, H5T_STD_U32LE, {1, 4, false}, true, 2, 2, 2, true},
        {"nxtomo_f32_one_flat_each_side", Layout::NXtomo, H5T_IEEE_F32LE, {}, false, 1, 1, 1},
        {"nxtomo_u16_flats_before_only", Layout::NXtomo, H5T_STD_U16LE, {1, 2, true}, false, 3, 0, 1},
    };
    for (const LayoutCase& c : cases) {
        // A fresh recipe for each case, so no setting carries over from the one before.
        Hdf5ScanRecipe recipe;
        recipe.layout = c.layout;
        recipe.type = c.type;
        recipe.storage = c.storage;
        recipe.radians = c.radians;
        recipe.flatsBefore = c.flatsBefore;
        recipe.flatsAfter = c.flatsAfter;
        recipe.darks = c.darks;
        recipe.invalidFrame = c.invalidFrame;
        const std::string path = dir / (std::string(c.name) + ".h5");
        const Hdf5ScanTruth truth = WriteHdf5Scan(path, recipe);
        std::unique_ptr<Scan> scan = Open(path);
        ASSERT_TRUE(scan) << c.name;
        EXPECT_EQ(scan->width, 64) << c.name;
        EXPECT_EQ(scan->height, 8) << c.name;
        EXPECT_TRUE(scan->facts.angles_known) << c.name;
        // Zero is the same angle in radians and degrees, so this line alone does not show that the
        // unit was read correctly.
        EXPECT_NEAR(scan->facts.first_angle, 0.0, 1e-12) << c.name;
        EXPECT_FALSE(scan->facts.hipic) << c.name;
        ExpectSamples(*scan, truth, c.name);
    }
}

TEST(Hdf5Scan, SaysWhatItReadAndWhatItAssumed)
{
    TempDir dir;
    Hdf5ScanRecipe dx;
    const std::string dxPath = dir / "dx.h5";
    WriteHdf5Scan(dxPath, dx);
    const std::unique_ptr<Scan> a = Open(dxPath);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->facts.kind, "DXchange file");
    // The whole list is compared, so an extra, missing or reordered note fails as well as a
    // changed word.
    EXPECT_EQ(a->facts.notes, std::vector<std::string>{"the open beams carry no times: their mean normalises every view"});

    Hdf5ScanRecipe nx;
    nx.layout = Layout::NXtomo;
    nx.invalidFrame = true;
    const std::string nxPath = dir / "nx.h5";
    WriteHdf5Scan(nxPath, nx);
    const std::unique_ptr<Scan> b = Open(nxPath);
    ASSERT_TRUE(b);
    // The second "entry" is the name of the entry itself; one called scan_b would read "NXtomo
    // entry scan_b".
    EXPECT_EQ(b->facts.kind, "NXtomo entry entry");
    EXPECT_EQ(b->facts.notes, (std::vector<std::string>{
                                  "1 invalid frame (key 3) left out",
                                  "the open beams of 2 groups are interpolated by frame index, the entry recording no times"}));

    Hdf5ScanRecipe bare;
    bare.type = H5T_IEEE_F32LE;
    // With no open beams there is nothing to divide by, so the file must already hold
    // transmission, which is fractional; hence the float type above.
    bare.flatsBefore = bare.flatsAfter = bare.darks = 0;
    const std::string barePath = dir / "bare.h5";
    WriteHdf5Scan(barePath, bare);
    const std::unique_ptr<Scan> c = Open(barePath);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->facts.notes, std::vector<std::string>{"no open beams: the projections are taken as normalised already"});
}

// Angles that fall give the views in the order listed, the first at the top of the turn.
TEST(Hdf5Scan, FallingAnglesKeepTheirOrder)
{
    TempDir dir;
    for (const Layout layout : {Layout::DXchange, Layout::NXtomo}) {
        Hdf5ScanRecipe recipe;
        recipe.layout = layout;
        recipe.falling = true;
        const std::string path = dir / "falling.h5";
        const Hdf5ScanTruth truth = WriteHdf5Scan(path, recipe);
        // The scan lives for one pass only, so it is gone before the next layout writes the same
        // path again. libhdf5 refuses to truncate a file it still has open.
        std::unique_ptr<Scan> scan = Open(path);
        ASSERT_TRUE(scan);
        // A half turn less one step of 4.5 degrees: 180 - 4.5 = 175.5.
        EXPECT_DOUBLE_EQ(scan->facts.first_angle, 175.5);
        EXPECT_TRUE(HasNote(*scan, "the angles fall from view to view: the slices come out mirrored"));
        // The oracle is in listed order too, so a reader that sorted the views by rising angle
        // would fail here.
        ExpectSamples(*scan, truth, "falling");
    }
}

// Views over 0 .. 180 inclusive listed as equal steps of the whole: the last view is found
// on the data to repeat the first and is left out, in either layout.
TEST(Hdf5Scan, ARepeatedLastViewIsLeftOut)
{
    TempDir dir;
    for (const Layout layout : {Layout::DXchange, Layout::NXtomo}) {
        Hdf5ScanRecipe recipe;
        recipe.layout = layout;
        recipe.defect = Hdf5Defect::RepeatedLastView;
        const std::string path = dir / "repeat.h5";
        const Hdf5ScanTruth truth = WriteHdf5Scan(path, recipe);
        std::unique_ptr<Scan> scan = Open(path);
        ASSERT_TRUE(scan);
        // One of 41 views goes. Listed as equal steps of the whole they lie 180 / 41, about 4.39
        // degrees, apart; the 40 left are 4.5 apart. The oracle must already be without the
        // repeat, since ExpectSamples compares the view counts.
        EXPECT_EQ(scan->views, 40);
        EXPECT_TRUE(HasNote(*scan, "the last view repeats the first mirrored, a step later than its listed angle: it is left out"));
        ExpectSamples(*scan, truth, "repeat");
    }
}

TEST(Hdf5Scan, EntryChoosesAmongSeveral)
{
    TempDir dir;
    Hdf5ScanRecipe recipe;
    recipe.layout = Layout::NXtomo;
    recipe.entries = {"scan_a", "scan_b"};
    const std::string path = dir / "two.h5";
    const Hdf5ScanTruth truth = WriteHdf5Scan(path, recipe);
    for (const std::string entry : {"scan_b", "/scan_a"}) {
        std::unique_ptr<Scan> scan = Open(path, entry);
        ASSERT_TRUE(scan) << entry;
        // Both entries are checked against the same truth, so the samples cannot tell which one
        // was opened; only this name does. A leading slash is accepted but not repeated: "/scan_a"
        // is reported as scan_a.
        EXPECT_EQ(scan->facts.kind, "NXtomo entry " + entry.substr(entry.front() == '/' ? 1 : 0));
        ExpectSamples(*scan, truth, entry);
    }
    struct Case {
        std::string entry, fault;
    };
    // Without a name the reader does not pick the first of several entries but refuses, and either
    // fault lists the names there are. The reader is called directly because Open would count the
    // expected refusal as a failure.
    for (const Case& c : std::vector<Case>{
             {"", "several NXtomo entries (scan_a, scan_b): choose one with --entry NAME."},
             {"scan_c", "/scan_c : no such NXtomo entry (entries: scan_a, scan_b)."},
         }) {
        std::string fault;
        EXPECT_FALSE(OpenHdf5File(Hid(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)), path, c.entry, fault));
        EXPECT_EQ(fault, c.fault);
    }
}

// A file held in memory (as the fuzz target builds them) reads as the same file on disk.
TEST(Hdf5Scan, ReadsAFileHeldInMemory)
{
    TempDir dir;
    Hdf5ScanRecipe recipe;
    recipe.layout = Hdf5ScanLayout::NXtomo;
    const std::string path = dir / "disk.h5";
    const Hdf5ScanTruth truth = WriteHdf5Scan(path, recipe);
    const std::string bytes = ReadFileBytes(path);
    const Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
    // The core driver keeps the file in memory, growing it in steps of 65536 bytes; the final 0
    // means nothing is written back to disk.
    H5Pset_fapl_core(fapl.get(), 1 << 16, 0);
    // The call takes a non-const pointer, but by default libhdf5 copies the image into the
    // property list, so bytes is left unchanged.
    H5Pset_file_image(fapl.get(), const_cast<char*>(bytes.data()), bytes.size());
    std::string fault;
    // "memory" is only a label here: the contents come from the image in fapl, not from a file of
    // that name.
    std::unique_ptr<Scan> scan = OpenHdf5File(Hid(H5Fopen("memory", H5F_ACC_RDONLY, fapl.get())), "memory", "", fault);
    ASSERT_TRUE(scan) << fault;
    ExpectSamples(*scan, truth, "memory");
}

// The tooth: 181 views listed at steps of 180/181 degrees, whose last view is the first one
// mirrored. The views read are the counts normalised by the mean dark and the mean open
// beam, worked out here from the raw frames that libhdf5 reads.
TEST(Hdf5Scan, TheToothScanLeavesOutItsRepeatedLastView)
{
    const std::string path = std::string(TEST_DATA_DIR) + "/tooth.h5";
    std::unique_ptr<Scan> scan = Open(path);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->views, 180);
    EXPECT_EQ(scan->width, 640);
    EXPECT_EQ(scan->height, 2);
    EXPECT_EQ(scan->facts.kind, "DXchange file");
    EXPECT_TRUE(scan->facts.angles_known);
    EXPECT_TRUE(HasNote(*scan, "the last view repeats the first mirrored, a step later than its listed angle: it is left out"));

    // A second handle on the file the scan was opened from. Both ask for read-only access, as
    // libhdf5 refuses to open one file with conflicting modes.
    const Hid file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    // H5S_ALL reads the entire dataset whatever the buffer's size, so frames must be the dataset's
    // own count of 2 x 640 frames. libhdf5 converts the stored type to float.
    const auto whole = [&](const char* name, size_t frames) {
        std::vector<float> v(frames * 2 * 640);
        const Hid d(H5Dopen2(file.get(), name, H5P_DEFAULT));
        EXPECT_GE(H5Dread(d.get(), H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0);
        return v;
    };
    const std::vector<float> data = whole("/exchange/data", 181), white = whole("/exchange/data_white", 10),
                             dark = whole("/exchange/data_dark", 10);
    std::vector<float> got(2 * 640);
    // The first, a middle and the last view kept; view 180 is the repeat that was left out.
    for (const int32_t v : {0, 90, 179}) {
        scan->ReadRows(v, 0, 2, got.data());
        for (size_t j = 0; j < got.size(); ++j) {
            double d = 0, open = 0;
            // 1280 is one frame, 2 rows of 640, so this sums sample j over the ten darks and the
            // ten open beams.
            for (size_t k = 0; k < 10; ++k) d += dark[k * 1280 + j], open += white[k * 1280 + j];
            d /= 10, open /= 10;
            const double N = data[static_cast<size_t>(v) * 1280 + j] - d, D = open - d;
            // A count at or below the dark, or an open beam no brighter than it, gives exactly 0.
            // Otherwise the quotient is formed in double and rounded once to float, and the reader
            // must match it exactly.
            ASSERT_EQ(got[j], D > 0 && N > 0 ? static_cast<float>(N / D) : 0.0f) << "view " << v << " sample " << j;
        }
    }
}

}  // namespace
