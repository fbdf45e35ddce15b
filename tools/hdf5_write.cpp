// Writing scans as HDF5 files through libhdf5, for the generator, the tests and the benchmarks.

#include "hdf5_write.h"

#include <algorithm>
#include <stdexcept>

namespace {

void check(bool ok, const std::string& what)
{
    if (!ok) throw std::runtime_error("HDF5: " + what + " not written");
}

// A variable-length UTF-8 string type, as NeXus writers store their texts.
Hid textType()
{
    // H5T_C_S1 is a predefined, read-only type, so the size and character set are changed on a
    // copy.
    Hid t(H5Tcopy(H5T_C_S1));
    H5Tset_size(t.get(), H5T_VARIABLE);
    H5Tset_cset(t.get(), H5T_CSET_UTF8);
    return t;
}

}  // namespace

Hdf5Writer::Hdf5Writer(const std::string& path) : file_(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT))
{
    check(file_.valid(), path);
}

Hdf5Writer::Hdf5Writer(Hid file) : file_(std::move(file))
{
    check(file_.valid(), "the file");
}

void Hdf5Writer::Group(const std::string& path, const std::string& nxClass)
{
    // The search starts at 1 to pass over the leading slash. Each step is the path up to the next
    // slash, and npos makes the last one the whole path: "/entry/instrument" gives "/entry", then
    // "/entry/instrument".
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string step = path.substr(0, at);
        // A step already there is kept, so calls may share parents. A negative answer, an error,
        // goes on to H5Gcreate2, whose result is checked.
        if (H5Lexists(file_.get(), step.c_str(), H5P_DEFAULT) <= 0)
            check(Hid(H5Gcreate2(file_.get(), step.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT)).valid(), step);
        if (at == std::string::npos) break;
    }
    if (!nxClass.empty()) Attribute(path, "NX_class", nxClass);
}

void Hdf5Writer::Dataset(const std::string& path, hid_t fileType, const std::vector<hsize_t>& shape, const Hdf5Storage& storage)
{
    const Hid space(H5Screate_simple(static_cast<int>(shape.size()), shape.data(), nullptr));
    const Hid dcpl(H5Pcreate(H5P_DATASET_CREATE));
    // A chunk reaches no further than the dataset, and an empty dataset has no chunks.
    const bool empty = std::find(shape.begin(), shape.end(), 0) != shape.end();
    // Filters work only on chunked datasets, so a contiguous or empty one is created without
    // shuffle and deflate, whatever storage asks.
    if (storage.chunkFrames > 0 && !shape.empty() && !empty) {
        std::vector<hsize_t> chunk = shape;
        // With chunkFrames 16, a dataset of 10 x 64 x 256 gets chunks of 10 x 64 x 256, since
        // libhdf5 refuses a chunk larger than a fixed dimension.
        if (shape.size() == 3) chunk[0] = std::min(static_cast<hsize_t>(storage.chunkFrames), shape[0]);
        check(H5Pset_chunk(dcpl.get(), static_cast<int>(chunk.size()), chunk.data()) >= 0, path + " chunks");
        // On writing, filters run in the order they are added, so shuffle has to come before
        // deflate to group like bytes for it.
        if (storage.shuffle) check(H5Pset_shuffle(dcpl.get()) >= 0, path + " shuffle");
        if (storage.deflate > 0) check(H5Pset_deflate(dcpl.get(), static_cast<unsigned>(storage.deflate)) >= 0, path + " deflate");
    }
    const Hid d(H5Dcreate2(file_.get(), path.c_str(), fileType, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
    check(d.valid(), path);
}

void Hdf5Writer::Write(const std::string& path, hid_t memType, const void* values)
{
    const Hid d(H5Dopen2(file_.get(), path.c_str(), H5P_DEFAULT));
    check(d.valid() && H5Dwrite(d.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0, path);
}

void Hdf5Writer::WriteFrame(const std::string& path, hsize_t frame, hid_t memType, const void* samples)
{
    const Hid d(H5Dopen2(file_.get(), path.c_str(), H5P_DEFAULT));
    const Hid fileSpace(H5Dget_space(d.get()));
    hsize_t shape[3] = {0, 0, 0};
    // The rank is tested before the dimensions are read, because H5Sget_simple_extent_dims fills
    // one entry per dimension and shape has room for three.
    check(d.valid() && fileSpace.valid() && H5Sget_simple_extent_ndims(fileSpace.get()) == 3, path);
    H5Sget_simple_extent_dims(fileSpace.get(), shape, nullptr);
    const hsize_t start[3] = {frame, 0, 0}, block[3] = {1, shape[1], shape[2]};
    // In memory the frame is one plain run of samples: 64 rows of 256 columns make 16384, as many
    // as the block selected in the file, which H5Dwrite requires. A frame index past the end of
    // the dataset makes the write fail, and so throws.
    const hsize_t samplesPerFrame = shape[1] * shape[2];
    const Hid memSpace(H5Screate_simple(1, &samplesPerFrame, nullptr));
    check(H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start, nullptr, block, nullptr) >= 0 &&
              H5Dwrite(d.get(), memType, memSpace.get(), fileSpace.get(), H5P_DEFAULT, samples) >= 0,
          path + " frame " + std::to_string(frame));
}

void Hdf5Writer::Text(const std::string& path, const std::string& text)
{
    const Hid type = textType();
    const Hid space(H5Screate(H5S_SCALAR));
    const Hid d(H5Dcreate2(file_.get(), path.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    // For a variable-length string the library wants the address of a char pointer, not the
    // characters; the text ends at its first zero byte.
    const char* p = text.c_str();
    check(d.valid() && H5Dwrite(d.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &p) >= 0, path);
}

void Hdf5Writer::Attribute(const std::string& path, const std::string& name, const std::string& text)
{
    const Hid type = textType();
    const Hid space(H5Screate(H5S_SCALAR));
    const Hid a(H5Acreate_by_name(file_.get(), path.c_str(), name.c_str(), type.get(), space.get(), H5P_DEFAULT,
                                  H5P_DEFAULT, H5P_DEFAULT));
    const char* p = text.c_str();
    check(a.valid() && H5Awrite(a.get(), type.get(), &p) >= 0, path + " attribute " + name);
}

void Hdf5Writer::Close()
{
    if (!file_.valid()) return;
    const hid_t id = file_.release();
    check(H5Fclose(id) >= 0, "the file");
}

// ---- The two layouts -------------------------------------------------------------------

namespace {

constexpr const char* kDxData = "/exchange/data";
constexpr const char* kDxFlats = "/exchange/data_white";
constexpr const char* kDxDarks = "/exchange/data_dark";
constexpr const char* kNxData = "/entry/instrument/detector/data";

// The image keys of NXtomo.
constexpr int32_t kProjectionKey = 0, kFlatKey = 1, kDarkKey = 2, kInvalidKey = 3;

}  // namespace

Hdf5ScanWriter::Hdf5ScanWriter(const std::string& path, Hdf5ScanLayout layout, int64_t width, int64_t height,
                               int64_t views, int64_t flats, int64_t darks, const Hdf5Storage& storage)
    : w_(path), layout_(layout), width_(width), height_(height), views_(static_cast<hsize_t>(views)),
      flats_(static_cast<hsize_t>(flats)), darks_(static_cast<hsize_t>(darks))
{
    const auto H = static_cast<hsize_t>(height), W = static_cast<hsize_t>(width);
    if (layout == Hdf5ScanLayout::DXchange) {
        w_.Group("/exchange");
        w_.Dataset(kDxData, H5T_STD_U16LE, {views_, H, W}, storage);
        // A kind with no frames gets no dataset; frame() then refuses such a frame by its limit of
        // 0 before the path is used.
        if (flats_ > 0) w_.Dataset(kDxFlats, H5T_STD_U16LE, {flats_, H, W}, storage);
        if (darks_ > 0) w_.Dataset(kDxDarks, H5T_STD_U16LE, {darks_, H, W}, storage);
        return;
    }
    w_.Group("/entry", "NXentry");
    w_.Text("/entry/definition", "NXtomo");
    w_.Group("/entry/instrument", "NXinstrument");
    w_.Group("/entry/instrument/detector", "NXdetector");
    w_.Group("/entry/sample", "NXsample");
    // 180 views, 5 open beams and 2 darks make 188 frames, frame 0 being the invalid one.
    const hsize_t frames = 1 + views_ + flats_ + darks_;
    w_.Dataset(kNxData, H5T_STD_U16LE, {frames, H, W}, storage);
    // Key 3 also marks a place not yet filled, which is how frame() notices a place given twice.
    keys_.assign(frames, kInvalidKey);
    degrees_.assign(frames, 0.0);
    // The invalid frame, the first one, shifts no frame's distance from another.
    const std::vector<uint16_t> blank(static_cast<size_t>(width * height), 0);
    w_.WriteFrame(kNxData, 0, H5T_NATIVE_UINT16, blank.data());
}

// Dark, Flat and View all end here. next is the caller's own counter and goes up only after the
// write, so a frame that throws is not counted. It is the frame's index in DXchange; NXtomo uses
// nxFrame instead.
void Hdf5ScanWriter::frame(const char* dxPath, hsize_t& next, hsize_t limit, hsize_t nxFrame, int32_t key,
                           double degrees, const std::vector<uint16_t>& samples)
{
    check(next < limit && samples.size() == static_cast<size_t>(width_ * height_), std::string(dxPath) + " frame");
    if (layout_ == Hdf5ScanLayout::NXtomo) {
        check(nxFrame < keys_.size() && keys_[nxFrame] == kInvalidKey, "frame " + std::to_string(nxFrame) + " once");
        w_.WriteFrame(kNxData, nxFrame, H5T_NATIVE_UINT16, samples.data());
        keys_[nxFrame] = key;
        degrees_[nxFrame] = degrees;
    } else {
        w_.WriteFrame(dxPath, next, H5T_NATIVE_UINT16, samples.data());
        // Only views have an angle here, kept in the order of the calls, which is also the order
        // of their frames in the dataset.
        if (key == kProjectionKey) degrees_.push_back(degrees);
    }
    ++next;
}

void Hdf5ScanWriter::Dark(const std::vector<uint16_t>& f)
{
    frame(kDxDarks, nextDark_, darks_, 1 + nextDark_, kDarkKey, 0.0, f);
}

void Hdf5ScanWriter::Flat(const std::vector<uint16_t>& f, int64_t at)
{
    // The darks take frames 1 to darks_, so with 2 darks the open beam at place 3 becomes frame 6.
    // DXchange makes no use of the place.
    frame(kDxFlats, nextFlat_, flats_, 1 + darks_ + static_cast<hsize_t>(at), kFlatKey, 0.0, f);
}

void Hdf5ScanWriter::View(const std::vector<uint16_t>& f, int64_t at, double degrees)
{
    frame(kDxData, nextView_, views_, 1 + darks_ + static_cast<hsize_t>(at), kProjectionKey, degrees, f);
}

void Hdf5ScanWriter::Finish()
{
    // In NXtomo no place can be filled twice, so full counts leave just one frame with the invalid
    // key.
    check(nextView_ == views_ && nextFlat_ == flats_ && nextDark_ == darks_, "every frame");
    // The number of views in DXchange, of all frames in NXtomo, where darks and open beams stand
    // with angle 0.
    const hsize_t n = degrees_.size();
    if (layout_ == Hdf5ScanLayout::DXchange) {
        w_.Dataset("/exchange/theta", H5T_IEEE_F64LE, {n});
        w_.Write("/exchange/theta", H5T_NATIVE_DOUBLE, degrees_.data());
        w_.Attribute("/exchange/theta", "units", "degrees");
    } else {
        w_.Dataset("/entry/instrument/detector/image_key", H5T_STD_I32LE, {keys_.size()});
        w_.Write("/entry/instrument/detector/image_key", H5T_NATIVE_INT32, keys_.data());
        w_.Dataset("/entry/sample/rotation_angle", H5T_IEEE_F64LE, {n});
        w_.Write("/entry/sample/rotation_angle", H5T_NATIVE_DOUBLE, degrees_.data());
        w_.Attribute("/entry/sample/rotation_angle", "units", "degree");
    }
    w_.Close();
}
