// Fuzz target of the HDF5 reader's reading of a layout, not of libhdf5's bytes (which has
// fuzzing of its own): each input is a recipe, byte by byte, for a small HDF5 file held in
// memory (layout, sample type, shape, storage, units, angles, image keys, missing or
// misshapen datasets), built with libhdf5 and opened as corvane-find opens one; every view
// of a scan that opens is read. A byte past the end of the input reads as 0.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "hdf5_scan.h"
#include "hdf5_write.h"

namespace {

class Recipe {
public:
    Recipe(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

hid_t sampleType(uint8_t b)
{
    const hid_t types[] = {H5T_STD_U8LE, H5T_STD_I8LE,  H5T_STD_U16BE,  H5T_STD_I16LE,
                           H5T_STD_U32LE, H5T_STD_I32LE, H5T_IEEE_F32LE, H5T_IEEE_F64LE};
    return types[b % 8];
}

std::string unitsOf(Recipe& r)
{
    const char* known[] = {"", "deg", "rad", "radians", "degrees", "grad", " Degree "};
    const uint8_t b = r.next();
    if (b % 8 < 7) return known[b % 8];
    std::string raw;
    for (int k = r.next() % 8; k > 0; --k) raw += static_cast<char>(r.next());
    return raw;
}

// Counts that look like a camera's, from a fixed sequence.
std::vector<double> frameSamples(size_t n, uint32_t seed)
{
    std::vector<double> v(n);
    for (double& x : v) x = 100 + (seed = seed * 1664525u + 1013904223u) % 1000;
    return v;
}

struct Shape {
    hsize_t frames, rows, columns;
};

void frames(Hdf5Writer& w, const std::string& path, hid_t type, Shape s, const Hdf5Storage& storage, bool flat)
{
    if (flat) {
        w.Dataset(path, type, {s.frames * s.rows, s.columns}, storage);
        return;
    }
    w.Dataset(path, type, {s.frames, s.rows, s.columns}, storage);
    for (hsize_t k = 0; k < s.frames; ++k)
        w.WriteFrame(path, k, H5T_NATIVE_DOUBLE, frameSamples(s.rows * s.columns, static_cast<uint32_t>(k)).data());
}

// Angles over a half turn, a half turn and its end, a full turn, or anywhere; a byte each
// moves one by up to half a step, or makes it not a number.
std::vector<double> anglesOf(Recipe& r, size_t n)
{
    const uint8_t mode = r.next() % 4;
    const double turn = mode == 2 ? 360.0 : 180.0, step = turn / static_cast<double>(n - (mode == 1 ? 1 : 0));
    std::vector<double> a(n);
    for (size_t k = 0; k < n; ++k) {
        const uint8_t b = r.next();
        a[k] = mode == 3 ? b : step * static_cast<double>(k) + (b < 200 ? 0.0 : (b - 227.5) / 55.0 * step);
        if (b == 255) a[k] = std::numeric_limits<double>::quiet_NaN();
    }
    return a;
}

void writeAngles(Hdf5Writer& w, const std::string& path, const std::vector<double>& a, const std::string& units)
{
    w.Dataset(path, H5T_IEEE_F64LE, {a.size()});
    if (!a.empty()) w.Write(path, H5T_NATIVE_DOUBLE, a.data());
    if (!units.empty()) w.Attribute(path, "units", units);
}

void writeFile(Recipe& r, Hdf5Writer& w, std::string& entry)
{
    const uint8_t layout = r.next() % 5;
    const hid_t type = sampleType(r.next());
    const Shape s{1u + r.next() % 64u, 1u + r.next() % 6u, 1u + r.next() % 24u};
    const uint8_t flags = r.next();
    const Hdf5Storage storage{(flags & 1) ? 1 + (flags >> 6) : 0, (flags & 2) ? 1 : 0, (flags & 4) != 0};
    const std::string units = unitsOf(r);
    const char* entries[] = {"", "entry", "other", "/entry"};
    entry = entries[r.next() % 4];
    if (layout == 3) {
        w.Group("/scan");
        return;
    }
    if (layout == 0 || layout == 2) {
        w.Group("/exchange");
        if (!(flags & 8)) frames(w, "/exchange/data", type, s, storage, flags & 16);
        const Shape flats{r.next() % 4u, s.rows, s.columns + ((flags & 32) ? 1 : 0)}, darks{r.next() % 3u, s.rows, s.columns};
        frames(w, "/exchange/data_white", type, flats, storage, false);
        frames(w, "/exchange/data_dark", type, darks, storage, false);
        if (!(flags & 128)) writeAngles(w, "/exchange/theta", anglesOf(r, s.frames + (flags & 64 ? 1 : 0)), units);
    }
    for (const char* name : layout == 4 ? std::vector<const char*>{"entry", "other"} : std::vector<const char*>{"entry"}) {
        if (layout == 0) break;
        const std::string e = std::string("/") + name;
        w.Group(e, "NXentry");
        w.Text(e + "/definition", r.next() < 240 ? "NXtomo" : "NXother");
        w.Group(e + "/instrument/detector", "NXdetector");
        w.Group(e + "/sample", "NXsample");
        if (!(flags & 8)) frames(w, e + "/instrument/detector/data", type, s, storage, flags & 16);
        std::vector<int32_t> keys(s.frames);
        for (int32_t& k : keys) {
            const uint8_t b = r.next();
            k = b < 160 ? 0 : b < 250 ? (b - 160) % 4 : b == 250 ? 7 : -1;
        }
        if (!(flags & 32)) {
            keys.resize(keys.size() - (flags & 64 ? 1 : 0));
            w.Dataset(e + "/instrument/detector/image_key", H5T_STD_I32LE, {keys.size()});
            if (!keys.empty()) w.Write(e + "/instrument/detector/image_key", H5T_NATIVE_INT32, keys.data());
        }
        if (!(flags & 128)) writeAngles(w, e + "/sample/rotation_angle", anglesOf(r, s.frames), units);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096) return 0;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    Recipe recipe(data, size);
    std::string entry;
    std::vector<char> image;
    try {
        const Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
        H5Pset_fapl_core(fapl.get(), 1 << 16, 0);
        Hdf5Writer w(Hid(H5Fcreate("recipe", H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get())));
        writeFile(recipe, w, entry);
        H5Fflush(w.file(), H5F_SCOPE_GLOBAL);
        const ssize_t bytes = H5Fget_file_image(w.file(), nullptr, 0);
        if (bytes <= 0) return 0;
        image.resize(static_cast<size_t>(bytes));
        H5Fget_file_image(w.file(), image.data(), image.size());
    } catch (const std::exception&) {
        return 0;  // a recipe libhdf5 will not write
    }
    const Hid fapl(H5Pcreate(H5P_FILE_ACCESS));
    H5Pset_fapl_core(fapl.get(), 1 << 16, 0);
    H5Pset_file_image(fapl.get(), image.data(), image.size());
    std::string fault;
    try {
        std::unique_ptr<Scan> scan = OpenHdf5File(Hid(H5Fopen("recipe", H5F_ACC_RDONLY, fapl.get())), "recipe", entry, fault);
        if (!scan) return 0;
        std::vector<float> rows(static_cast<size_t>(scan->width) * static_cast<size_t>(scan->height));
        for (int32_t v = 0; v < scan->views; ++v) scan->ReadRows(v, 0, scan->height, rows.data());
        // The open beams over the whole height and over one row, as the drift and the
        // background read them: one pair per view, of beams it holds.
        for (const auto& [first, count] : {std::pair{0, scan->height}, std::pair{scan->height / 2, 1}}) {
            const OpenBeamRows beams = scan->OpenBeams(first, count);
            if (beams.beams.empty()) continue;
            if (beams.earlier.size() != static_cast<size_t>(scan->views)) __builtin_trap();
            for (const int32_t k : beams.earlier)
                if (k < 0 || static_cast<size_t>(k) + 1 >= beams.beams.size()) __builtin_trap();
        }
    } catch (...) {
    }
    return 0;
}
