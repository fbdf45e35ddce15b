// Small HDF5 scans for the tests, with the normalised samples a reader must give.

#include "hdf5_fixture.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace {

using Defect = Hdf5Defect;

// Counts by sample width: 8-bit samples hold small counts.
struct Levels {
    double dark, flat;
};

Levels levelsOf(hid_t type)
{
    return H5Tget_size(type) == 1 ? Levels{2, 110} : Levels{100, 20000};
}

// Dark frame k and open-beam frame k of group g: integer counts whose means over two frames
// are integers too, so that the oracle's arithmetic stays exact.
double darkCount(const Levels& L, int k, int r, int c)
{
    return L.dark + (r + c) % 3 + 2 * k;
}

double flatCount(const Levels& L, int g, int k, int r, int c)
{
    return L.flat - g * std::floor(L.flat / 20) - c % 7 - r + 2 * k;
}

// The sample's transmission in view angle `degrees` at row r, column c: two blobs off the
// axis at column width / 2 - 0.7, whose profile changes shape as the sample turns, with soft
// edges as a detector's blur makes them.
double transmission(double degrees, int r, int c, int width)
{
    const double t = degrees * std::numbers::pi / 180, axis = 0.5 * width - 0.7;
    const double a = c - axis - (8.0 * std::cos(t) - 5.0 * std::sin(t));
    const double b = c - axis - (-6.0 * std::cos(t) - 10.0 * std::sin(t));
    return std::exp(-0.6 * std::exp(-a * a / 18) - 0.9 * std::exp(-b * b / 4.5)) * (1.0 - 0.01 * r);
}

bool isFloat(hid_t type)
{
    return H5Tget_class(type) == H5T_FLOAT;
}

enum class Kind { Dark, Flat, View, Invalid };

struct Frame {
    Kind kind;
    int k;  // dark or flat within its group, or view
    int group = 0;
};

// Everything the writer lays out, and the oracle's view of it.
struct Plan {
    const Hdf5ScanRecipe& recipe;
    Levels L;
    int W, H, projections;
    std::vector<double> actual, listed;  // degrees of each projection: as taken, as listed
    std::vector<Frame> frames;           // NXtomo: every frame in order
    std::vector<std::vector<double>> samples;  // of each frame of `frames`, as stored
};

// Angles as the views were taken and as the file lists them.
void planAngles(Plan& p)
{
    const Hdf5ScanRecipe& s = p.recipe;
    const double span = s.defect == Defect::ShortSpan ? 120.0 : 180.0;
    const int taken = s.defect == Defect::RepeatedLastView ? s.views + 1 : s.views;
    p.projections = taken;
    for (int v = 0; v < taken; ++v) {
        const double a = s.falling ? (s.views - 1 - v) * span / s.views : v * span / s.views;
        p.actual.push_back(a);
        // A scan over 0 .. 180 inclusive listed as equal steps of the whole half turn.
        p.listed.push_back(s.defect == Defect::RepeatedLastView ? v * 180.0 / taken : a);
    }
    if (s.defect == Defect::WanderingAngles) p.listed[20] += 0.5 * span / s.views;
    if (s.defect == Defect::NaNAngle) p.listed[7] = std::numeric_limits<double>::quiet_NaN();
}

void planFrames(Plan& p)
{
    const Hdf5ScanRecipe& s = p.recipe;
    for (int k = 0; k < s.darks; ++k) p.frames.push_back({Kind::Dark, k});
    for (int k = 0; k < s.flatsBefore; ++k) p.frames.push_back({Kind::Flat, k, 0});
    for (int v = 0; v < p.projections; ++v) {
        p.frames.push_back({Kind::View, v});
        if (s.invalidFrame && v == 10) p.frames.push_back({Kind::Invalid, 0});
    }
    for (int k = 0; k < s.flatsAfter; ++k) p.frames.push_back({Kind::Flat, k, 1});
}

// The oracle: darks averaged; the open beams averaged by group, NXtomo's groups at their
// mean frame index and interpolated by frame index between them, DXchange's taken as one.
struct Oracle {
    std::vector<double> dark;                 // mean, per sample
    std::vector<std::vector<double>> groups;  // mean per group, per sample
    std::vector<double> places;               // of each group

    double open(size_t j, double place) const
    {
        if (groups.empty()) return 1.0 + dark[j];
        if (groups.size() == 1 || place <= places[0]) return groups[0][j];
        if (place >= places[1]) return groups[1][j];
        const double w = (place - places[0]) / (places[1] - places[0]);
        return (1.0 - w) * groups[0][j] + w * groups[1][j];
    }
};

Oracle oracleOf(const Plan& p)
{
    const Hdf5ScanRecipe& s = p.recipe;
    const size_t n = static_cast<size_t>(p.W) * p.H;
    Oracle o;
    o.dark.assign(n, 0.0);
    for (int r = 0; r < p.H; ++r)
        for (int c = 0; c < p.W; ++c) {
            double sum = 0;
            for (int k = 0; k < s.darks; ++k) sum += darkCount(p.L, k, r, c);
            o.dark[static_cast<size_t>(r) * p.W + c] = s.darks > 0 ? sum / s.darks : 0.0;
        }
    const bool nx = s.layout == Hdf5ScanLayout::NXtomo;
    const int sizes[2] = {s.flatsBefore, s.flatsAfter};
    std::vector<std::vector<double>> sums(2, std::vector<double>(n, 0.0));
    for (int g = 0; g < 2; ++g)
        for (int k = 0; k < sizes[g]; ++k)
            for (size_t j = 0; j < n; ++j)
                sums[g][j] += flatCount(p.L, g, k, static_cast<int>(j) / p.W, static_cast<int>(j) % p.W);
    if (nx) {
        size_t first = 0;
        for (size_t at = 0; at < p.frames.size(); ++at) {
            const Frame& f = p.frames[at];
            if (f.kind != Kind::Flat) continue;
            if (f.k == 0) first = at;
            if (f.k != sizes[f.group] - 1) continue;
            std::vector<double> mean(n);
            for (size_t j = 0; j < n; ++j) mean[j] = sums[f.group][j] / sizes[f.group];
            o.groups.push_back(mean);
            o.places.push_back(0.5 * static_cast<double>(first + at));
        }
    } else if (sizes[0] + sizes[1] > 0) {
        std::vector<double> mean(n);
        for (size_t j = 0; j < n; ++j) mean[j] = (sums[0][j] + sums[1][j]) / (sizes[0] + sizes[1]);
        o.groups.push_back(mean);
        o.places.push_back(0.0);
    }
    return o;
}

// The stored samples of every frame, and the normalised views the reader must give.
Hdf5ScanTruth planSamples(Plan& p)
{
    const Hdf5ScanRecipe& s = p.recipe;
    const Oracle o = oracleOf(p);
    const size_t n = static_cast<size_t>(p.W) * p.H;
    const bool nx = s.layout == Hdf5ScanLayout::NXtomo;
    Hdf5ScanTruth truth;
    truth.views = s.views;
    for (size_t at = 0; at < p.frames.size(); ++at) {
        const Frame& f = p.frames[at];
        std::vector<double> frame(n, 0.0);
        for (size_t j = 0; j < n; ++j) {
            const int r = static_cast<int>(j) / p.W, c = static_cast<int>(j) % p.W;
            if (f.kind == Kind::Dark) frame[j] = darkCount(p.L, f.k, r, c);
            if (f.kind == Kind::Flat) frame[j] = flatCount(p.L, f.group, f.k, r, c);
            if (f.kind != Kind::View) continue;
            const double open = o.open(j, nx ? static_cast<double>(at) : 0.0), d = o.dark[j];
            const double raw = d + transmission(p.actual[static_cast<size_t>(f.k)], r, c, p.W) * (open - d);
            // As the reader sees it: integers exactly, reals as floats.
            frame[j] = isFloat(s.type) ? static_cast<double>(static_cast<float>(raw)) : std::round(raw);
            if (f.k >= s.views) continue;
            const double D = open - d, N = frame[j] - d;
            truth.normalised.push_back(D > 0 && N > 0 ? static_cast<float>(N / D) : 0.0f);
        }
        p.samples.push_back(std::move(frame));
    }
    return truth;
}

void writeAngles(Hdf5Writer& w, const std::string& path, const Plan& p, std::vector<double> degrees)
{
    const bool radians = p.recipe.radians;
    for (double& a : degrees)
        if (radians) a *= std::numbers::pi / 180;
    if (p.recipe.defect == Defect::AngleCountMismatch) degrees.pop_back();
    w.Dataset(path, H5T_IEEE_F64LE, {degrees.size()});
    if (!degrees.empty()) w.Write(path, H5T_NATIVE_DOUBLE, degrees.data());
    const bool nx = p.recipe.layout == Hdf5ScanLayout::NXtomo;
    w.Attribute(path, "units", p.recipe.defect == Defect::UnknownUnits ? "grad" : radians ? "rad" : nx ? "degree" : "degrees");
}

// A rank-3 dataset of frames, written frame by frame from doubles, which libhdf5 converts
// to the file's type.
void writeFrames(Hdf5Writer& w, const std::string& path, const Plan& p, const std::vector<size_t>& which, int width)
{
    const auto H = static_cast<hsize_t>(p.H);
    w.Dataset(path, p.recipe.type, {which.size(), H, static_cast<hsize_t>(width)}, p.recipe.storage);
    std::vector<double> cut(static_cast<size_t>(width) * p.H);
    for (size_t k = 0; k < which.size(); ++k) {
        const std::vector<double>& f = p.samples[which[k]];
        for (int r = 0; r < p.H; ++r)
            for (int c = 0; c < width; ++c)
                cut[static_cast<size_t>(r) * width + c] = f[static_cast<size_t>(r) * p.W + c];
        w.WriteFrame(path, k, H5T_NATIVE_DOUBLE, cut.data());
    }
}

// Projections through filter 32000, which this libhdf5 does not have: allowed as optional,
// so that libhdf5 writes the chunks without it.
void writeUnfilterable(Hdf5Writer& w, const std::string& path, const Plan& p, const std::vector<size_t>& which)
{
    const hsize_t shape[3] = {which.size(), static_cast<hsize_t>(p.H), static_cast<hsize_t>(p.W)};
    const hsize_t chunk[3] = {1, shape[1], shape[2]};
    const Hid space(H5Screate_simple(3, shape, nullptr)), dcpl(H5Pcreate(H5P_DATASET_CREATE));
    H5Pset_chunk(dcpl.get(), 3, chunk);
    H5Pset_filter(dcpl.get(), 32000, H5Z_FLAG_OPTIONAL, 0, nullptr);
    const Hid d(H5Dcreate2(w.file(), path.c_str(), p.recipe.type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
    if (!d.valid()) throw std::runtime_error("HDF5: " + path + " not written");
}

void writeDXchange(Hdf5Writer& w, const Plan& p)
{
    const Defect defect = p.recipe.defect;
    std::vector<size_t> views, flats, darks;
    for (size_t at = 0; at < p.frames.size(); ++at) {
        const Kind kind = p.frames[at].kind;
        if (kind == Kind::Invalid) continue;
        (kind == Kind::View ? views : kind == Kind::Flat ? flats : darks).push_back(at);
    }
    w.Group("/exchange");
    const std::string data = "/exchange/data";
    if (defect == Defect::DataRank2) {
        w.Dataset(data, p.recipe.type, {views.size() * p.H, static_cast<hsize_t>(p.W)});
    } else if (defect == Defect::TextSamples) {
        Hid text(H5Tcopy(H5T_C_S1));
        H5Tset_size(text.get(), 4);
        w.Dataset(data, text.get(), {views.size(), static_cast<hsize_t>(p.H), static_cast<hsize_t>(p.W)});
    } else if (defect == Defect::MissingFilter) {
        writeUnfilterable(w, data, p, views);
    } else if (defect != Defect::MissingData) {
        writeFrames(w, data, p, views, p.W);
    }
    if (!flats.empty()) writeFrames(w, "/exchange/data_white", p, flats, defect == Defect::FlatsOtherSize ? p.W / 2 : p.W);
    if (!darks.empty()) writeFrames(w, "/exchange/data_dark", p, darks, p.W);
    writeAngles(w, "/exchange/theta", p, p.listed);
}

void writeNXtomo(Hdf5Writer& w, const Plan& p, const std::string& name)
{
    const Defect defect = p.recipe.defect;
    const std::string e = "/" + name;
    w.Group(e, "NXentry");
    w.Text(e + "/definition", "NXtomo");
    w.Group(e + "/instrument", "NXinstrument");
    w.Group(e + "/instrument/detector", "NXdetector");
    w.Group(e + "/sample", "NXsample");
    std::vector<size_t> all;
    std::vector<int32_t> keys;
    std::vector<double> degrees;
    for (size_t at = 0; at < p.frames.size(); ++at) {
        const Frame& f = p.frames[at];
        all.push_back(at);
        keys.push_back(f.kind == Kind::View ? 0 : f.kind == Kind::Flat ? 1 : f.kind == Kind::Dark ? 2 : 3);
        degrees.push_back(f.kind == Kind::View ? p.listed[static_cast<size_t>(f.k)] : 0.0);
    }
    if (defect == Defect::AllInvalidKeys) keys.assign(keys.size(), 3);
    if (defect == Defect::BadKey) keys[3] = 7;
    if (defect == Defect::EmptyKeys) keys.clear();
    writeFrames(w, e + "/instrument/detector/data", p, all, p.W);
    if (defect != Defect::MissingKeys) {
        const std::string key = e + "/instrument/detector/image_key";
        w.Dataset(key, H5T_STD_I32LE, {keys.size()});
        if (!keys.empty()) w.Write(key, H5T_NATIVE_INT32, keys.data());
    }
    writeAngles(w, e + "/sample/rotation_angle", p, degrees);
}

}  // namespace

Hdf5ScanTruth WriteHdf5Scan(const std::string& path, const Hdf5ScanRecipe& recipe)
{
    Plan p{recipe, levelsOf(recipe.type), recipe.width, recipe.height, 0, {}, {}, {}, {}};
    planAngles(p);
    planFrames(p);
    Hdf5ScanTruth truth = planSamples(p);
    Hdf5Writer w(path);
    if (recipe.defect == Defect::Neither) {
        w.Group("/other");
    } else if (recipe.layout == Hdf5ScanLayout::DXchange || recipe.defect == Defect::BothLayouts) {
        writeDXchange(w, p);
    }
    if (recipe.layout == Hdf5ScanLayout::NXtomo || recipe.defect == Defect::BothLayouts)
        for (const std::string& name : recipe.entries) writeNXtomo(w, p, name);
    w.Close();
    return truth;
}

void CorruptChunk(const std::string& path, const std::string& dataset, int frame)
{
    haddr_t address = 0;
    hsize_t size = 0;
    {
        const Hid file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
        const Hid d(H5Dopen2(file.get(), dataset.c_str(), H5P_DEFAULT));
        const hsize_t at[3] = {static_cast<hsize_t>(frame), 0, 0};
        unsigned mask = 0;
        if (H5Dget_chunk_info_by_coord(d.get(), at, &mask, &address, &size) < 0 || size == 0)
            throw std::runtime_error("HDF5: no chunk of frame " + std::to_string(frame) + " in " + dataset);
    }
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(address));
    const std::string junk(static_cast<size_t>(size), '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    if (!f) throw std::runtime_error("chunk of " + path + " not overwritten");
}
