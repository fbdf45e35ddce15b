// corvane-find's Scan of an HDF5 file: the frames its layout names, read a few rows at a time
// through libhdf5 and normalised by the file's darks and open beams.

#include "hdf5_scan.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "error.h"
#include "flat_field.h"
#include "half_turn.h"
#include "hdf5_layout.h"
#include "memory.h"
#include "sinogram.h"

namespace {

// Rows about the middle of a projection whose attenuation the check for a repeated last
// view averages: enough to outweigh the noise of one row, few enough to read at once.
constexpr int32_t kProfileRows = 16;

// Room in the chunk cache beyond one chunk, for the chunks of a few more rows.
constexpr int64_t kCacheSpare = int64_t{1} << 20;

std::string shapeText(const hsize_t* shape, int rank)
{
    std::string s;
    for (int k = 0; k < rank; ++k) s += (k ? " x " : "") + std::to_string(shape[k]);
    return s;
}

// The fault where a filter of the dataset's pipeline cannot decode here.
std::string missingFilter(hid_t dcpl, const std::string& path)
{
    const int n = H5Pget_nfilters(dcpl);
    for (int k = 0; k < n; ++k) {
        unsigned flags = 0, config = 0;
        size_t values = 0;
        char name[256] = "";
        const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(k), &flags, &values, nullptr, sizeof name, name, &config);
        unsigned info = 0;
        if (id >= 0 && H5Zfilter_avail(id) > 0 && H5Zget_filter_info(id, &info) >= 0 &&
            (info & H5Z_FILTER_CONFIG_DECODE_ENABLED))
            continue;
        return path + " : filter \"" + name + "\" (" + std::to_string(id) + ") not available.";
    }
    return {};
}

// One dataset of frames, read a frame or a few rows of one at a time.
class FrameReader {
public:
    // Opens path with a chunk cache that holds a whole chunk, so that the rows of a
    // frame-shaped chunk read one at a time decompress it once; the fault where its samples
    // are not numbers corvane-find reads or a filter is missing.
    std::string open(hid_t file, const std::string& path)
    {
        path_ = path;
        Hid dapl(H5Pcreate(H5P_DATASET_ACCESS));
        {
            const Hid probe(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
            const Hid type(H5Dget_type(probe.get())), dcpl(H5Dget_create_plist(probe.get()));
            if (!probe.valid() || !type.valid() || !dcpl.valid()) return path + " : not readable.";
            const H5T_class_t c = H5Tget_class(type.get());
            const size_t size = H5Tget_size(type.get());
            if (c != H5T_INTEGER && !(c == H5T_FLOAT && (size == 4 || size == 8)))
                return path + " : samples neither integers nor 32- or 64-bit floats.";
            if (std::string why = missingFilter(dcpl.get(), path); !why.empty()) return why;
            if (H5Pget_layout(dcpl.get()) == H5D_CHUNKED) {
                hsize_t chunk[3] = {1, 1, 1};
                const int rank = H5Pget_chunk(dcpl.get(), 3, chunk);
                int64_t bytes = static_cast<int64_t>(std::max<size_t>(size, sizeof(float)));
                for (int k = 0; k < rank; ++k) bytes = CheckedMul(bytes, static_cast<int64_t>(chunk[k]));
                if (bytes > 0 && bytes < INT64_MAX - kCacheSpare)
                    H5Pset_chunk_cache(dapl.get(), H5D_CHUNK_CACHE_NSLOTS_DEFAULT, static_cast<size_t>(bytes + kCacheSpare),
                                       H5D_CHUNK_CACHE_W0_DEFAULT);
            }
        }  // closed before the dataset opens again: a dataset open already keeps its cache
        d_ = Hid(H5Dopen2(file, path.c_str(), dapl.get()));
        space_ = Hid(H5Dget_space(d_.get()));
        if (!d_.valid() || !space_.valid()) return path + " : not readable.";
        return {};
    }

    // Rows first .. first + count - 1 of frame, width samples each, as floats into out.
    bool read(int64_t frame, int32_t first, int32_t count, int32_t width, float* out) const
    {
        const hsize_t start[3] = {static_cast<hsize_t>(frame), static_cast<hsize_t>(first), 0};
        const hsize_t block[3] = {1, static_cast<hsize_t>(count), static_cast<hsize_t>(width)};
        const hsize_t samples = block[1] * block[2];
        const Hid fileSpace(H5Scopy(space_.get())), memSpace(H5Screate_simple(1, &samples, nullptr));
        return fileSpace.valid() && memSpace.valid() &&
               H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start, nullptr, block, nullptr) >= 0 &&
               H5Dread(d_.get(), H5T_NATIVE_FLOAT, memSpace.get(), fileSpace.get(), H5P_DEFAULT, out) >= 0;
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    Hid d_;
    Hid space_;
};

std::string unreadable(const std::string& dataset, int64_t frame)
{
    return dataset + " : frame " + std::to_string(frame) + " not readable.";
}

class Hdf5Scan : public Scan {
public:
    Hdf5Scan(Hid file, std::string path, FrameReader data, FlatField flat, std::vector<int64_t> frames,
             std::vector<double> places)
        : file_(std::move(file)), path_(std::move(path)), data_(std::move(data)), flat_(std::move(flat)),
          frames_(std::move(frames)), places_(std::move(places))
    {
    }

    // libhdf5 as packaged serves one thread at a time.
    void ReadRows(int32_t index, int32_t first, int32_t count, float* out) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto k = static_cast<size_t>(index);
        if (!data_.read(frames_[k], first, count, width, out))
            Error((path_ + " : " + unreadable(data_.path(), frames_[k])).c_str());
        flat_.Normalise(out, first, count, places_[k], out);  // each sample read before it is written
    }

    OpenBeamRows OpenBeams(int32_t first, int32_t count) const override { return flat_.Rows(first, count, places_); }

    void Close() override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        data_ = FrameReader{};
        file_.reset();
    }

private:
    Hid file_;  // first, so that it goes last
    std::string path_;
    FrameReader data_;
    FlatField flat_;
    std::vector<int64_t> frames_;  // of each view
    std::vector<double> places_;   // of each view, where the open beams are interpolated
    std::mutex mutex_;
};

// Adds the open beams or darks of f to flat, whole frames, read from data where they share
// its dataset.
std::string addFrames(hid_t file, const Hdf5Frames& f, bool flats, const FrameReader& data, const hsize_t* shape,
                      FlatField& flat)
{
    if (f.frames.empty()) return {};
    if (f.shape[1] != shape[1] || f.shape[2] != shape[2])
        return f.dataset + " : frames of " + shapeText(f.shape + 1, 2) + " (rows x columns), not the projections' " +
               shapeText(shape + 1, 2) + ".";
    FrameReader own;
    const bool shared = f.dataset == data.path();
    if (!shared)
        if (std::string why = own.open(file, f.dataset); !why.empty()) return why;
    const FrameReader& reader = shared ? data : own;
    const auto H = static_cast<int32_t>(shape[1]), W = static_cast<int32_t>(shape[2]);
    std::vector<float> frame(static_cast<size_t>(H) * static_cast<size_t>(W));
    for (size_t k = 0; k < f.frames.size(); ++k) {
        if (!reader.read(f.frames[k], 0, H, W, frame.data())) return unreadable(f.dataset, f.frames[k]);
        if (flats) flat.AddFlat(frame.data(), f.places[k]);
        else flat.AddDark(frame.data());
    }
    return {};
}

// The mean attenuation of each column over the middle rows of a projection, as the check
// for a repeated last view compares them; a frame that cannot be read leaves its fault.
ProjectionProfile middleProfile(const Hdf5Layout& L, const FrameReader& data, const FlatField& flat, std::string& fault)
{
    return [&L, &data, &flat, &fault](int32_t projection) {
        const auto H = static_cast<int32_t>(L.projections.shape[1]), W = static_cast<int32_t>(L.projections.shape[2]);
        const int32_t count = std::min(H, kProfileRows), first = (H - count) / 2;
        const auto k = static_cast<size_t>(projection);
        std::vector<float> rows(static_cast<size_t>(count) * static_cast<size_t>(W));
        std::vector<double> profile(static_cast<size_t>(W), 0.0);
        if (!data.read(L.projections.frames[k], first, count, W, rows.data())) {
            if (fault.empty()) fault = unreadable(data.path(), L.projections.frames[k]);
            return profile;
        }
        flat.Normalise(rows.data(), first, count, L.projections.places[k], rows.data());
        for (size_t j = 0; j < rows.size(); ++j) profile[j % static_cast<size_t>(W)] += Attenuation(rows[j]) / count;
        return profile;
    };
}

std::vector<std::string> notesOf(const Hdf5Layout& L, const HalfTurn& turn, const FlatField& flat)
{
    std::vector<std::string> notes = L.notes;
    notes.insert(notes.end(), turn.notes.begin(), turn.notes.end());
    if (turn.step < 0) notes.push_back("the angles fall from view to view: the slices come out mirrored");
    if (!flat.HasFlats()) notes.push_back("no open beams: the projections are taken as normalised already");
    return notes;
}

std::unique_ptr<Scan> openLayout(Hid& file, const std::string& path, const Hdf5Layout& L, std::string& fault)
{
    const hsize_t* shape = L.projections.shape;
    if (shape[0] == 0 || shape[1] == 0 || shape[2] == 0)
        return fault = L.projections.dataset + " : empty (" + shapeText(shape, 3) + ").", nullptr;
    FrameReader data;
    if ((fault = data.open(file.get(), L.projections.dataset)) != "") return nullptr;
    FlatField flat(static_cast<int32_t>(shape[2]), static_cast<int32_t>(shape[1]));
    if ((fault = addFrames(file.get(), L.flats, true, data, shape, flat)) != "") return nullptr;
    if ((fault = addFrames(file.get(), L.darks, false, data, shape, flat)) != "") return nullptr;

    const auto projections = static_cast<int32_t>(L.projections.frames.size());
    HalfTurn turn = L.angles.empty() ? AssumeHalfTurn(projections, kLeastViews) : ChooseHalfTurn(L.degrees, kLeastViews);
    const std::string& anglesPath = L.angles.empty() ? L.projections.dataset : L.angles;
    if (!turn.fault.empty()) return fault = anglesPath + " : " + turn.fault, nullptr;
    DropRepeatedLastView(turn, middleProfile(L, data, flat, fault), kLeastViews);
    if (!fault.empty()) return nullptr;
    if (!turn.fault.empty()) return fault = anglesPath + " : " + turn.fault, nullptr;

    const auto from = L.projections.frames.begin() + turn.first;
    const auto placesFrom = L.projections.places.begin() + turn.first;
    ScanFacts facts;
    facts.kind = L.kind;
    facts.first_angle = turn.first_angle;
    facts.angles_known = !L.angles.empty();
    facts.notes = notesOf(L, turn, flat);
    auto scan = std::make_unique<Hdf5Scan>(std::move(file), path, std::move(data), std::move(flat),
                                           std::vector<int64_t>(from, from + turn.count),
                                           std::vector<double>(placesFrom, placesFrom + turn.count));
    scan->width = static_cast<int32_t>(shape[2]);
    scan->height = static_cast<int32_t>(shape[1]);
    scan->views = turn.count;
    scan->facts = std::move(facts);
    return scan;
}

}  // namespace

std::unique_ptr<Scan> OpenHdf5File(Hid file, const std::string& path, const std::string& entry, std::string& fault)
{
    // Every failure becomes one line of ours; libhdf5's own account of it would be a page.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    Hdf5Layout layout;
    if (!(fault = ReadHdf5Layout(file.get(), entry, layout)).empty()) return nullptr;
    try {
        return openLayout(file, path, layout, fault);
    } catch (const std::bad_alloc&) {
        fault = layout.projections.dataset + " : frames of " + shapeText(layout.projections.shape + 1, 2) +
                " samples: no memory for the open beams and darks.";
        return nullptr;
    }
}

std::unique_ptr<Scan> OpenHdf5Scan(const std::string& path, const std::string& entry)
{
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    Hid file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    if (!file.valid()) Error((path + " : HDF5 file not readable (truncated or damaged).").c_str());
    std::string fault;
    std::unique_ptr<Scan> scan = OpenHdf5File(std::move(file), path, entry, fault);
    if (!scan) Error((path + " : " + fault).c_str());
    return scan;
}
