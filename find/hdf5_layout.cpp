// The layout of a scan in an HDF5 file: which of the two layouts users hold, which frames are
// projections, open beams and darks, and the projections' angles.

#include "hdf5_layout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "hdf5_id.h"

namespace {

// More frames, rows or columns than corvane-find counts in 32 bits is no scan.
constexpr hsize_t kMostExtent = std::numeric_limits<int32_t>::max();

// A fixed-length string longer than this is no name or unit.
constexpr size_t kLongestText = 4096;

std::string lower(std::string s)
{
    // Each byte goes through unsigned char because std::tolower is undefined for the negative
    // values a plain char can hold, such as the bytes of UTF-8 text.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trimmed(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t\r\n");
    // Text of nothing but white space ends here; substr with npos as its start would throw.
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// Whether every link along path leads somewhere (H5Lexists needs each step to exist).
bool exists(hid_t loc, const std::string& path)
{
    // The search starts at 1 so that a leading slash is not a step of its own: "/exchange/data" is
    // tested as "/exchange", then whole, while a relative "definition" is tested once.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string step = path.substr(0, at);
        if (H5Lexists(loc, step.c_str(), H5P_DEFAULT) <= 0) return false;
        if (at == std::string::npos) break;
    }
    // H5Lexists sees the link, not its target, so a soft or external link that leads nowhere
    // passes the loop and is turned down here.
    return H5Oexists_by_name(loc, path.c_str(), H5P_DEFAULT) > 0;
}

// The text of a string of one element, read with the memory type that suits its storage.
std::optional<std::string> textOf(hid_t type, hid_t space, bool attribute, hid_t obj)
{
    // The reads below have room for one element, so an array of strings must be refused before
    // them.
    if (H5Tget_class(type) != H5T_STRING || H5Sget_simple_extent_npoints(space) != 1) return std::nullopt;
    const auto read = [&](hid_t memType, void* buffer) {
        return attribute ? H5Aread(obj, memType, buffer) : H5Dread(obj, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer);
    };
    Hid memType(H5Tcopy(H5T_C_S1));
    // HDF5 does not convert between ASCII and UTF-8 strings, so the memory type takes the
    // character set of the stored one or the read fails.
    H5Tset_cset(memType.get(), H5Tget_cset(type));
    if (H5Tis_variable_str(type) > 0) {
        H5Tset_size(memType.get(), H5T_VARIABLE);
        char* text = nullptr;
        if (read(memType.get(), &text) < 0) return std::nullopt;
        // A variable-length string that was never written can come back as a null pointer, which
        // counts as empty text.
        std::string s = text ? text : "";
        // The library allocated this text, so the library frees it, once s holds its own copy.
        H5free_memory(text);
        return s;
    }
    const size_t size = H5Tget_size(type);
    // The size comes from the file, so it is bounded before anything of that size is allocated.
    if (size == 0 || size > kLongestText) return std::nullopt;
    // One byte more than stored leaves room for a terminator: "NXtomo" kept in 6 bytes without one
    // needs 7 here, or its last letter would give way to the null.
    H5Tset_size(memType.get(), size + 1);
    H5Tset_strpad(memType.get(), H5T_STR_NULLTERM);
    std::string s(size + 1, '\0');
    if (read(memType.get(), s.data()) < 0) return std::nullopt;
    s.resize(s.find('\0'));
    return s;
}

std::optional<std::string> attributeText(hid_t obj, const char* name)
{
    // A negative answer, the failure of the query itself, counts as an absent attribute.
    if (H5Aexists(obj, name) <= 0) return std::nullopt;
    const Hid a(H5Aopen(obj, name, H5P_DEFAULT));
    const Hid type(H5Aget_type(a.get())), space(H5Aget_space(a.get()));
    if (!a.valid() || !type.valid() || !space.valid()) return std::nullopt;
    return textOf(type.get(), space.get(), true, a.get());
}

std::optional<std::string> datasetText(hid_t loc, const std::string& path)
{
    if (!exists(loc, path)) return std::nullopt;
    const Hid d(H5Dopen2(loc, path.c_str(), H5P_DEFAULT));
    if (!d.valid()) return std::nullopt;
    const Hid type(H5Dget_type(d.get())), space(H5Dget_space(d.get()));
    if (!type.valid() || !space.valid()) return std::nullopt;
    return textOf(type.get(), space.get(), false, d.get());
}

// Opens the dataset at path and reads its extents; the fault where it is missing, is no
// dataset or has another rank.
std::string openDataset(hid_t file, const std::string& path, int rank, Hid& d, hsize_t* dims)
{
    if (!exists(file, path)) return path + " : missing.";
    // Opened first as an object of any type, so that a group at this path is reported as no
    // dataset rather than as unreadable.
    const Hid object(H5Oopen(file, path.c_str(), H5P_DEFAULT));
    if (!object.valid()) return path + " : not readable.";
    if (H5Iget_type(object.get()) != H5I_DATASET) return path + " : not a dataset.";
    // The dataset stays open in the caller's d, through which readNumbers reads the values and
    // readAngles the units.
    d = Hid(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
    const Hid space(H5Dget_space(d.get()));
    // A failed open gives an invalid space too, so the rank of -1 covers both failures.
    const int r = space.valid() ? H5Sget_simple_extent_ndims(space.get()) : -1;
    if (r < 0) return path + " : not readable.";
    // This test must come before the extents are read: dims has room for rank values, one for a
    // list and three for frames, and a higher rank would write past it.
    if (r != rank)
        return path + " : rank " + std::to_string(r) + ", not " + std::to_string(rank) +
               (rank == 3 ? " (frames x rows x columns)." : ".");
    H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    // Later code casts extents and frame counts to int32_t, which this bound keeps from
    // overflowing. An extent of 0 passes.
    for (int k = 0; k < rank; ++k)
        if (dims[k] > kMostExtent) return path + " : more than " + std::to_string(kMostExtent) + " along an axis.";
    return {};
}

std::string frameSet(hid_t file, const std::string& path, Hdf5Frames& f)
{
    // The dataset closes again on return; just its path and shape are kept, and the frames are
    // read later through another open with its own chunk cache.
    Hid d;
    f.dataset = path;
    return openDataset(file, path, 3, d, f.shape);
}

// A list of numbers (integers or reals of any width), as doubles.
std::string readNumbers(hid_t file, const std::string& path, std::vector<double>& values, Hid& d)
{
    hsize_t n = 0;
    if (std::string why = openDataset(file, path, 1, d, &n); !why.empty()) return why;
    const Hid type(H5Dget_type(d.get()));
    const H5T_class_t c = H5Tget_class(type.get());
    // Strings, compounds and other classes are refused by name here, ahead of a read as doubles
    // that could not convert them.
    if (c != H5T_INTEGER && c != H5T_FLOAT) return path + " : not numbers.";
    values.assign(static_cast<size_t>(n), 0.0);
    // An empty list is no fault here and skips the read, as its vector may have no buffer to point
    // to; the callers' count checks deal with it.
    if (n > 0 && H5Dread(d.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
        return path + " : not readable.";
    return {};
}

// The angles at path in degrees, from its units: degrees unless they say radians.
std::string readAngles(hid_t file, const std::string& path, std::vector<double>& degrees)
{
    Hid d;
    if (std::string why = readNumbers(file, path, degrees, d); !why.empty()) return why;
    // A missing units attribute, or one that is not a single string, gives empty text and so means
    // degrees. Trimming and lower case let " Radians" match.
    const std::string units = lower(trimmed(attributeText(d.get(), "units").value_or("")));
    if (units == "rad" || units == "radian" || units == "radians") {
        for (double& a : degrees) a *= 180.0 / std::numbers::pi;
    } else if (!(units.empty() || units == "deg" || units == "degree" || units == "degrees")) {
        // Other units are a fault rather than taken as degrees, since a wrong scale would change
        // which views make up the half turn.
        return path + " : units \"" + units + "\" neither degrees nor radians.";
    }
    return {};
}

// Builds lines such as "/exchange/theta : 181 angles for 180 projections."
std::string countMismatch(const std::string& path, size_t have, const char* what, hsize_t want, const char* of)
{
    return path + " : " + std::to_string(have) + " " + what + " for " + std::to_string(want) + " " + of + ".";
}

// Every frame of a dataset of the DXchange layout, all in one place: the layout records no
// time or order of its open beams and darks.
void everyFrame(Hdf5Frames& f, bool indexPlaces)
{
    for (hsize_t k = 0; k < f.shape[0]; ++k) {
        f.frames.push_back(static_cast<int64_t>(k));
        // Projections are placed at their own index; open beams and darks all get place 0, so
        // nothing sets one apart from another in time.
        f.places.push_back(indexPlaces ? static_cast<double>(k) : 0.0);
    }
}

std::string readDXchange(hid_t file, Hdf5Layout& L)
{
    L.kind = "DXchange file";
    if (std::string why = frameSet(file, "/exchange/data", L.projections); !why.empty()) return why;
    everyFrame(L.projections, true);
    for (auto [path, frames] : {std::pair{"/exchange/data_white", &L.flats}, std::pair{"/exchange/data_dark", &L.darks}}) {
        // Open beams and darks are optional: an absent dataset leaves its frame list empty, which
        // addFrames later passes over.
        if (!exists(file, path)) continue;
        if (std::string why = frameSet(file, path, *frames); !why.empty()) return why;
        everyFrame(*frames, false);
    }
    if (L.flats.frames.size() > 1)
        L.notes.push_back("the open beams carry no times: their mean normalises every view");
    const std::string theta = "/exchange/theta";
    // Without angles L.angles stays empty, and openLayout takes that as the sign to assume equal
    // steps.
    if (!exists(file, theta)) return {};
    L.angles = theta;
    if (std::string why = readAngles(file, theta, L.degrees); !why.empty()) return why;
    // Angles are matched to projections by position, so a list longer or shorter by even one is
    // refused.
    if (L.degrees.size() != L.projections.shape[0])
        return countMismatch(theta, L.degrees.size(), "angles", L.projections.shape[0], "projections");
    return {};
}

// ---- NXtomo ----------------------------------------------------------------------------

// The image keys of NXtomo.
constexpr double kProjection = 0, kFlat = 1, kDark = 2, kInvalid = 3;

// Sorts the frames by their keys; a run of consecutive open beams is one group, at its
// mean frame index.
std::string sortFrames(const std::string& keyPath, const std::vector<double>& keys, Hdf5Layout& L)
{
    size_t invalid = 0, groups = 0;
    for (size_t k = 0; k < keys.size(); ++k) {
        const double key = keys[k];
        const auto frame = static_cast<int64_t>(k);
        // Keys are compared exactly as doubles, which hold small integers without rounding; a
        // fractional key or a NaN matches none and ends in the fault below.
        if (key == kProjection) {
            L.projections.frames.push_back(frame);
            L.projections.places.push_back(static_cast<double>(k));
        } else if (key == kFlat) {
            size_t end = k;
            while (end + 1 < keys.size() && keys[end + 1] == kFlat) ++end;
            for (size_t j = k; j <= end; ++j) {
                L.flats.frames.push_back(static_cast<int64_t>(j));
                // Each frame of the run gets the midpoint of its ends: keys 1 1 1 0 0 put frames
                // 0, 1 and 2 all at place 1, and a run of frames 10 and 11 sits at 10.5.
                L.flats.places.push_back(0.5 * static_cast<double>(k + end));
            }
            ++groups;
            // Jumps to the last frame of the run, which the loop's own step then passes; without
            // it the rest of the run would be added again as further groups.
            k = end;
        } else if (key == kDark) {
            L.darks.frames.push_back(frame);
            L.darks.places.push_back(static_cast<double>(k));
        } else if (key == kInvalid) {
            ++invalid;
        } else {
            // std::llround has no defined result for a NaN or a value beyond its range, hence the
            // test for finite keys and the clamp before the number is printed.
            return keyPath + " : key " + (std::isfinite(key) ? std::to_string(std::llround(std::clamp(key, -1e15, 1e15)))
                                                               : std::string("not a number")) +
                   " of frame " + std::to_string(k) + " is none of 0 (projection), 1 (open beam), 2 (dark), 3 (invalid).";
        }
    }
    // An empty key list ends here too, so later code can count on at least one projection.
    if (L.projections.frames.empty()) return keyPath + " : no projection frames (key 0).";
    if (invalid > 0) L.notes.push_back(std::to_string(invalid) + (invalid == 1 ? " invalid frame" : " invalid frames") + " (key 3) left out");
    if (groups > 1)
        L.notes.push_back("the open beams of " + std::to_string(groups) +
                          " groups are interpolated by frame index, the entry recording no times");
    return {};
}

// The projections' angles from sample/rotation_angle, listed for every frame or for the
// projections alone.
std::string readRotationAngles(hid_t file, const std::string& path, hsize_t frames, Hdf5Layout& L)
{
    std::vector<double> listed;
    if (std::string why = readAngles(file, path, listed); !why.empty()) return why;
    L.angles = path;
    // With 10 open beams, 180 projections and 10 darks, a list of 180 is taken as it stands, and
    // one of 200 gives up its entries 10 to 189. Where every frame is a projection the two
    // readings agree.
    if (listed.size() == L.projections.frames.size()) {
        L.degrees = std::move(listed);
        return {};
    }
    if (listed.size() != frames) return countMismatch(path, listed.size(), "angles", frames, "frames");
    // The indices came from keys whose count equals frames, as does the length of listed by now,
    // so none runs past its end.
    for (const int64_t k : L.projections.frames) L.degrees.push_back(listed[static_cast<size_t>(k)]);
    return {};
}

std::string readNXtomo(hid_t file, const std::string& name, Hdf5Layout& L)
{
    L.kind = "NXtomo entry " + name;
    const std::string base = "/" + name;
    const std::string data = base + "/instrument/detector/data", keyPath = base + "/instrument/detector/image_key";
    if (std::string why = frameSet(file, data, L.projections); !why.empty()) return why;
    // All three kinds of frame lie in one dataset. The equal paths let addFrames reuse the
    // projections' reader, and the copied shapes pass its check of frame sizes.
    L.flats.dataset = L.darks.dataset = data;
    std::copy(L.projections.shape, L.projections.shape + 3, L.flats.shape);
    std::copy(L.projections.shape, L.projections.shape + 3, L.darks.shape);
    std::vector<double> keys;
    Hid d;
    if (std::string why = readNumbers(file, keyPath, keys, d); !why.empty()) return why;
    const hsize_t frames = L.projections.shape[0];
    // Must come before the sorting, which makes frame indices out of key positions: surplus keys
    // would name frames the dataset does not have.
    if (keys.size() != frames) return countMismatch(keyPath, keys.size(), "keys", frames, "frames");
    if (std::string why = sortFrames(keyPath, keys, L); !why.empty()) return why;
    const std::string angles = base + "/sample/rotation_angle";
    if (!exists(file, angles)) return {};
    return readRotationAngles(file, angles, frames, L);
}

// The names of the root's groups that are NeXus entries of the NXtomo definition; others
// names the NXentry groups of any other definition.
std::vector<std::string> tomoEntries(hid_t file, std::vector<std::string>& others)
{
    std::vector<std::string> names;
    H5G_info_t info{};
    if (H5Gget_info(file, &info) < 0) return names;
    for (hsize_t k = 0; k < info.nlinks; ++k) {
        // Asked without a buffer, the library returns the name's length less its terminator; the
        // second call below gets one byte more for that, and the resize then drops it.
        const ssize_t length = H5Lget_name_by_idx(file, "/", H5_INDEX_NAME, H5_ITER_INC, k, nullptr, 0, H5P_DEFAULT);
        if (length <= 0 || static_cast<size_t>(length) > kLongestText) continue;
        std::string name(static_cast<size_t>(length) + 1, '\0');
        H5Lget_name_by_idx(file, "/", H5_INDEX_NAME, H5_ITER_INC, k, name.data(), name.size(), H5P_DEFAULT);
        name.resize(static_cast<size_t>(length));
        // A root link that leads nowhere is skipped, so one broken link does not stop the other
        // entries from being found.
        if (!exists(file, "/" + name)) continue;
        const Hid group(H5Oopen(file, name.c_str(), H5P_DEFAULT));
        if (!group.valid() || H5Iget_type(group.get()) != H5I_GROUP) continue;
        if (attributeText(group.get(), "NX_class").value_or("") != "NXentry") continue;
        // An NXentry with no readable definition compares as empty and goes to others, so asking
        // for it by name says why it is refused.
        const std::string definition = trimmed(datasetText(group.get(), "definition").value_or(""));
        (definition == "NXtomo" ? names : others).push_back(name);
    }
    return names;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

}  // namespace

std::string ReadHdf5Layout(hid_t file, const std::string& entry, Hdf5Layout& layout)
{
    // Starts from an empty layout because the readers append to its lists; frames left from an
    // earlier call would mix with the new ones.
    layout = Hdf5Layout{};
    std::vector<std::string> others;
    const std::vector<std::string> tomo = tomoEntries(file, others);
    const bool dxchange = exists(file, "/exchange");
    if (!entry.empty()) {
        // Root link names hold no slash, so "/entry" and "entry" are made to mean the same.
        const std::string name = entry.front() == '/' ? entry.substr(1) : entry;
        if (std::find(tomo.begin(), tomo.end(), name) != tomo.end()) return readNXtomo(file, name, layout);
        // A named entry is read or refused, with no falling back on another entry or on /exchange.
        if (std::find(others.begin(), others.end(), name) != others.end())
            return "/" + name + " : an NXentry, but its definition is not NXtomo.";
        return "/" + name + " : no such NXtomo entry (" + (tomo.empty() ? "the file holds none" : "entries: " + joined(tomo)) + ").";
    }
    // With no entry named, a file that offers more than one scan is refused here and on the next
    // test rather than one being picked silently.
    if (dxchange && !tomo.empty())
        return "both a DXchange scan (/exchange) and NXtomo entries (" + joined(tomo) +
               "): --entry NAME reads an entry.";
    if (tomo.size() > 1) return "several NXtomo entries (" + joined(tomo) + "): choose one with --entry NAME.";
    if (tomo.size() == 1) return readNXtomo(file, tomo.front(), layout);
    // The test above looked for the group alone; an /exchange without data gets its fault from
    // readDXchange.
    if (dxchange) return readDXchange(file, layout);
    return "neither a DXchange scan (/exchange/data) nor an NXtomo entry.";
}
