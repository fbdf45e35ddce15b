// A directory of TIFF images as a scan: which image is a projection, an open beam or a
// dark (the rules are in the header), where each stands in the acquisition, and the views
// of one half turn.

#include "tiff_stack.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "angle_list.h"
#include "error.h"
#include "flat_field.h"
#include "half_turn.h"
#include "sinogram.h"
#include "tiff_image.h"

namespace {

namespace fs = std::filesystem;

// Images kept open at a time: the readers read one view's rows together, and a stack of
// thousands of projections must not hold a descriptor for each.
constexpr size_t kOpenImages = 2;

// Callers carry on as if this never comes back: image() and frameOf's users have no path for a
// failed file, so Error must end the process, as the noreturn mark promises.
[[noreturn]] void fault(const std::string& file, const std::string& what)
{
    Error((file + " : " + what).c_str());
}

std::string lower(std::string s)
{
    // The lambda takes an unsigned char because tolower is undefined for the negative values a
    // plain char can hold, as bytes outside ASCII do where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// One listed image. Where numbered is false, number stays 0 and means nothing, so oneCounter tests
// numbered before it compares any numbers.
struct Frame {
    std::string path;
    std::string name;
    bool numbered = false;
    double number = 0;  // the last run of digits in the name
};

// Searches the stem backwards for the last run of digits, so earlier runs are ignored:
// scan2_proj_0010.tif gets the number 10, not 2. A stem without digits returns early with numbered
// false.
Frame frameOf(const fs::path& path)
{
    Frame f;
    f.path = path.string();
    f.name = path.filename().string();
    const std::string stem = path.stem().string();
    const auto last = std::find_if(stem.rbegin(), stem.rend(), [](unsigned char c) { return std::isdigit(c); });
    if (last == stem.rend()) return f;
    // Both iterators run in reverse, and base() of each stands one place further on in the forward
    // direction. start.base() is therefore the first digit of the run and last.base() is one past
    // its final digit.
    const auto start = std::find_if(last, stem.rend(), [](unsigned char c) { return !std::isdigit(c); });
    f.numbered = true;
    // A double cannot overflow on a long run such as a time stamp, as an integer would, but above
    // 2^53 (about 16 digits) neighbouring numbers may become equal.
    for (auto it = start.base(); it != last.base(); ++it) f.number = f.number * 10 + (*it - '0');
    return f;
}

// Natural order: runs of digits compared by their value (then by length, so that 02 and 2
// stay apart), everything else character by character.
bool naturalLess(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            // At least one digit is kept, so 000 is compared as 0 and not as an empty run.
            size_t iz = i, jz = j;  // past the leading zeros
            while (iz + 1 < ie && a[iz] == '0') ++iz;
            while (jz + 1 < je && b[jz] == '0') ++jz;
            const std::string_view x(a.data() + iz, ie - iz), y(b.data() + jz, je - jz);
            // Without leading zeros the longer run is the larger value, and runs of equal length
            // order by value when compared as text. proj_2 against proj_10 is settled here, 1
            // digit against 2, with no conversion that could overflow.
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            // Equal values written differently: the run with fewer digits comes first, so 2
            // precedes 02. Without this the two names would count as equal and std::sort could
            // leave them in either order.
            if (ie - i != je - j) return ie - i < je - j;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name has run out, and the one with less left comes first. Equal names give false, which
    // std::sort requires of its comparison.
    return a.size() - i < b.size() - j;
}

enum class Kind { Projection, Flat, Dark, LeftOut };

// Dark is tested first, so a name holding both words, such as dark_flat_01.tif, is a dark. The
// words match anywhere in the name, even inside a longer word.
Kind kindByName(const std::string& name)
{
    const std::string n = lower(name);
    if (n.find("dark") != std::string::npos) return Kind::Dark;
    for (const char* word : {"flat", "white", "open"})
        if (n.find(word) != std::string::npos) return Kind::Flat;
    return Kind::Projection;
}

// An empty pattern matches nothing, which leaves the default rule in force for its kind. Unlike
// that rule, the pattern distinguishes upper and lower case. An error from fnmatch counts as no
// match.
bool matches(const std::string& pattern, const std::string& name)
{
    return !pattern.empty() && fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// Patterns are tried before the words in the name, so --flats can claim an image that the default
// rule would call a dark.
Kind kindOf(const Frame& f, const std::string& flats, const std::string& darks)
{
    const bool flat = matches(flats, f.name), dark = matches(darks, f.name);
    if (flat && dark) fault(f.path, "matches both --flats and --darks.");
    if (flat) return Kind::Flat;
    if (dark) return Kind::Dark;
    const Kind k = kindByName(f.name);
    // With --flats "ff_*", white_01.tif reaches this line as a Flat by name and is left out. Taken
    // as a projection instead, it would add a false view and shift those after it.
    if ((k == Kind::Flat && !flats.empty()) || (k == Kind::Dark && !darks.empty())) return Kind::LeftOut;
    return k;
}

// The images of a directory sorted by kind. Those left out are merely counted, for the note in
// fieldNotes.
struct Listing {
    std::vector<Frame> projections, flats, darks;
    size_t leftOut = 0;
};

bool isImageName(const std::string& name)
{
    const std::string ext = lower(fs::path(name).extension().string());
    return name.front() != '.' && (ext == ".tif" || ext == ".tiff");
}

Listing listStack(const std::string& dir, const std::string& flats, const std::string& darks)
{
    Listing s;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) fault(dir, "directory not open.");
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) fault(dir, "directory not open.");
        const std::string name = it->path().filename().string();
        // The form with ec returns false instead of throwing when the file's status cannot be
        // read, so such an entry is skipped. Symbolic links are followed, so a link to an image
        // counts.
        if (!isImageName(name) || !fs::is_regular_file(it->path(), ec)) continue;
        const Frame f = frameOf(it->path());
        switch (kindOf(f, flats, darks)) {
        case Kind::Projection: s.projections.push_back(f); break;
        case Kind::Flat: s.flats.push_back(f); break;
        case Kind::Dark: s.darks.push_back(f); break;
        case Kind::LeftOut: ++s.leftOut; break;
        }
    }
    // A directory is iterated in no particular order. The order set here is the one by which
    // projections are indexed from now on, and by which the angles of a list are matched to them.
    for (auto* frames : {&s.projections, &s.flats, &s.darks})
        std::sort(frames->begin(), frames->end(), [](const Frame& a, const Frame& b) { return naturalLess(a.name, b.name); });
    if (s.projections.empty()) fault(dir, "no projection images among its TIFF images.");
    // A pattern that finds nothing is a fault, since going on would silently leave the scan
    // without the open beams the user asked for.
    if (!flats.empty() && s.flats.empty()) fault(dir, "no TIFF image matches --flats " + flats + ".");
    if (!darks.empty() && s.darks.empty()) fault(dir, "no TIFF image matches --darks " + darks + ".");
    return s;
}

// Whether the flats' numbers run on one counter with the projections' (see the top).
bool oneCounter(const Listing& s)
{
    const auto numbered = [](const Frame& f) { return f.numbered; };
    // all_of is true of an empty list, so a stack without flats is turned away explicitly.
    if (s.flats.empty() || !std::all_of(s.projections.begin(), s.projections.end(), numbered) ||
        !std::all_of(s.flats.begin(), s.flats.end(), numbered))
        return false;
    std::set<double> taken;
    for (const Frame& p : s.projections) taken.insert(p.number);
    // One shared number is enough to refuse: proj_0001 beside flat_0001 means separate counters.
    // Flats may share a number among themselves.
    return std::none_of(s.flats.begin(), s.flats.end(), [&](const Frame& f) { return taken.count(f.number) > 0; });
}

// The place of each flat: the mean number of its group, a run of flats with no projection
// numbered between them.
std::vector<double> flatPlaces(const Listing& s)
{
    std::vector<double> numbers;
    for (const Frame& p : s.projections) numbers.push_back(p.number);
    // The projections come in order of their names, which need not be the order of their numbers
    // when prefixes differ, and the binary search in apart needs sorted numbers.
    std::sort(numbers.begin(), numbers.end());
    std::vector<size_t> order(s.flats.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    // Sorts indices rather than the flats, so that each place can be written back at its flat's
    // position in s.flats, where readField looks it up.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s.flats[a].number < s.flats[b].number; });
    // Whether a projection is numbered between a and b (a < b).
    const auto apart = [&](double a, double b) {
        // The first projection numbered above a; it parts the two flats if it also lies below b.
        // Two flats with one number are never parted, as nothing lies strictly between them.
        const auto next = std::upper_bound(numbers.begin(), numbers.end(), a);
        return next != numbers.end() && *next < b;
    };
    std::vector<double> places(s.flats.size());
    for (size_t g = 0; g < order.size();) {
        // Grows the group while the next flat has no projection before it. Flats 1, 2, 103 and 104
        // around projections 3 to 102: from 2 to 103 the search finds 3, so the groups are {1, 2}
        // at place 1.5 and {103, 104} at 103.5.
        size_t e = g + 1;
        while (e < order.size() && !apart(s.flats[order[e - 1]].number, s.flats[order[e]].number)) ++e;
        double sum = 0;
        for (size_t k = g; k < e; ++k) sum += s.flats[order[k]].number;
        for (size_t k = g; k < e; ++k) places[order[k]] = sum / static_cast<double>(e - g);
        g = e;
    }
    return places;
}

// The few images last read, kept open; every image is checked against the stack's size
// when it is opened.
class OpenImages {
public:
    OpenImages(int32_t width, int32_t height, std::string sizeOf) : width_(width), height_(height), sizeOf_(std::move(sizeOf)) {}

    void Read(const std::string& path, int32_t first, int32_t count, float* out)
    {
        if (std::string f = TryRead(path, first, count, out); !f.empty()) Error(f.c_str());
    }

    // Read, returning the fault's line (empty when none) instead of ending the process.
    std::string TryRead(const std::string& path, int32_t first, int32_t count, float* out)
    {
        TiffImage* im = nullptr;
        if (std::string f = image(path, im); !f.empty()) return path + " : " + f;
        if (std::string f = im->ReadRows(first, count, out); !f.empty()) return path + " : " + f;
        return {};
    }

    // The same sizes and the same name in messages, with no image open.
    OpenImages Fresh() const { return OpenImages(width_, height_, sizeOf_); }

    void Close() { open_.clear(); }

private:
    struct Entry {
        std::string path;
        std::unique_ptr<TiffImage> image;
    };

    // The open image of path into im, or the fault of opening it.
    std::string image(const std::string& path, TiffImage*& im)
    {
        const auto it = std::find_if(open_.begin(), open_.end(), [&](const Entry& e) { return e.path == path; });
        if (it != open_.end()) {
            open_.splice(open_.begin(), open_, it);
            im = open_.front().image.get();
            return {};
        }
        auto fresh = std::make_unique<TiffImage>();
        if (std::string f = fresh->Open(path); !f.empty()) return f;
        if (fresh->width() != width_ || fresh->height() != height_)
            return std::to_string(fresh->width()) + " x " + std::to_string(fresh->height()) + " pixels, unlike the " +
                   std::to_string(width_) + " x " + std::to_string(height_) + " of " + sizeOf_ + ".";
        open_.push_front({path, std::move(fresh)});
        if (open_.size() > kOpenImages) open_.pop_back();
        im = open_.front().image.get();
        return {};
    }

    int32_t width_, height_;
    std::string sizeOf_;  // the image whose size the stack takes
    std::list<Entry> open_;
};

// What every reader of a stack reads alike: the projections, their places and the field.
struct StackViews {
    std::vector<Frame> projections;
    std::vector<double> places;
    FlatField field;
};

class TiffStack : public Scan {
public:
    TiffStack(std::shared_ptr<const StackViews> stack, OpenImages images) : stack_(std::move(stack)), images_(std::move(images)) {}

    void ReadRows(int32_t index, int32_t first, int32_t count, float* out) override
    {
        // Views count from the start of the chosen half turn: with first_ 5, view 0 is the sixth
        // projection listed.
        ReadProjection(first_ + index, first, count, out);
    }

    std::string TryReadRows(int32_t index, int32_t first, int32_t count, float* out) override
    {
        return tryReadProjection(first_ + index, first, count, out);
    }

    OpenBeamRows OpenBeams(int32_t first, int32_t count) const override
    {
        const auto from = stack_->places.begin() + first_;
        return stack_->field.Rows(first, count, std::vector<double>(from, from + views));
    }

    void Close() override { images_.Close(); }

    // A reader of its own images over the same projections and field, which it only reads.
    std::unique_ptr<Scan> Reader() override
    {
        auto reader = std::make_unique<TiffStack>(stack_, images_.Fresh());
        reader->width = width;
        reader->height = height;
        reader->views = views;
        reader->first_ = first_;
        return reader;
    }

    // Rows of projection p in listed order, normalised.
    void ReadProjection(int32_t p, int32_t first, int32_t count, float* out)
    {
        if (std::string f = tryReadProjection(p, first, count, out); !f.empty()) Error(f.c_str());
    }

    // The mean attenuation of each column of projection p, as the mirror check reads it.
    std::vector<double> Profile(int32_t p)
    {
        std::vector<float> view(static_cast<size_t>(width) * height);
        ReadProjection(p, 0, height, view.data());
        std::vector<double> mean(static_cast<size_t>(width), 0.0);
        // The view is stored row after row, so j modulo width is the column: with width 100,
        // sample 205 belongs to column 5. Summing in double keeps small attenuations from being
        // lost over many rows.
        for (size_t j = 0; j < view.size(); ++j) mean[j % static_cast<size_t>(width)] += Attenuation(view[j]);
        for (double& m : mean) m /= height;
        return mean;
    }

    // Profile takes listed indices and bypasses this offset, so it can be called before the offset
    // is set.
    int32_t first_ = 0;  // the projection taken as view 0

private:
    std::string tryReadProjection(int32_t p, int32_t first, int32_t count, float* out)
    {
        raw_.resize(static_cast<size_t>(count) * width);
        const auto k = static_cast<size_t>(p);
        if (std::string f = images_.TryRead(stack_->projections[k].path, first, count, raw_.data()); !f.empty()) return f;
        stack_->field.Normalise(raw_.data(), first, count, stack_->places[k], out);
        return {};
    }

    std::shared_ptr<const StackViews> stack_;
    OpenImages images_;
    std::vector<float> raw_;
};

// The flats and darks read into the normalisation, the flats at their places.
FlatField readField(const Listing& s, bool counted, OpenImages& images, int32_t width, int32_t height)
{
    FlatField field(width, height);
    std::vector<float> frame(static_cast<size_t>(width) * height);
    for (const Frame& d : s.darks) {
        images.Read(d.path, 0, height, frame.data());
        field.AddDark(frame.data());
    }
    // Without a common counter every flat goes to place 0, and OpenTiffStack puts every projection
    // there too, which makes the flats one group. The two sides must follow the same counted flag,
    // or projections would be placed on a different scale from the flats.
    const std::vector<double> places = counted ? flatPlaces(s) : std::vector<double>(s.flats.size(), 0.0);
    for (size_t k = 0; k < s.flats.size(); ++k) {
        images.Read(s.flats[k].path, 0, height, frame.data());
        field.AddFlat(frame.data(), places[k]);
    }
    return field;
}

std::vector<std::string> fieldNotes(const Listing& s, bool counted)
{
    std::vector<std::string> notes;
    if (s.leftOut == 1) notes.push_back("1 image named as an open-beam or dark image but not matching --flats or --darks is left out");
    if (s.leftOut > 1)
        notes.push_back(std::to_string(s.leftOut) + " images named as open-beam or dark images but not matching --flats "
                                                    "or --darks are left out");
    if (s.flats.empty()) {
        notes.push_back("no open-beam images: the projections are taken as normalised already");
        // Returns before the note on darks, since a dark level has no bearing on projections taken
        // as normalised.
        return notes;
    }
    if (s.darks.empty()) notes.push_back("no dark images: the dark level is taken as 0");
    // A single flat serves every view whatever its number, so it needs no note.
    if (!counted && s.flats.size() > 1)
        notes.push_back("the open-beam images are not numbered among the projections: their mean serves every view");
    return notes;
}

// The views of one half turn, from the listed angles or assumed.
HalfTurn chooseTurn(const std::string& dir, const std::string& anglesPath, int32_t projections)
{
    if (anglesPath.empty()) {
        HalfTurn t = AssumeHalfTurn(projections, kLeastViews);
        if (!t.fault.empty()) fault(dir, t.fault);
        return t;
    }
    std::ifstream in(anglesPath, std::ios::binary);
    if (!in) fault(anglesPath, "file not open.");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) fault(anglesPath, "data read error.");
    std::vector<double> degrees;
    if (std::string f = ParseAngles(text, degrees); !f.empty()) fault(anglesPath, f);
    // Angles are matched to projections by position alone, so one missing or extra line would turn
    // every view after it; the counts must agree exactly.
    if (degrees.size() != static_cast<size_t>(projections))
        fault(anglesPath, std::to_string(degrees.size()) + " angles for " + std::to_string(projections) + " projections.");
    HalfTurn t = ChooseHalfTurn(degrees, kLeastViews);
    if (!t.fault.empty()) fault(anglesPath, t.fault);
    return t;
}

}  // namespace

std::unique_ptr<Scan> OpenTiffStack(const std::string& dir, const std::string& flats, const std::string& darks,
                                    const std::string& angles)
{
    const Listing s = listStack(dir, flats, darks);
    // The angles first, whose faults cost nothing to find.
    const auto count = static_cast<int32_t>(s.projections.size());
    HalfTurn turn = chooseTurn(dir, angles, count);

    // The first projection sets the size every image must have.
    const Frame& sizer = s.projections.front();
    int32_t width = 0, height = 0;
    {
        TiffImage first;
        if (std::string f = first.Open(sizer.path); !f.empty()) fault(sizer.path, f);
        width = first.width();
        height = first.height();
    }
    OpenImages images(width, height, sizer.name);

    const bool counted = oneCounter(s);
    FlatField field = readField(s, counted, images, width, height);
    std::vector<double> places;
    for (const Frame& p : s.projections) places.push_back(counted ? p.number : 0.0);
    auto views = std::make_shared<const StackViews>(StackViews{s.projections, std::move(places), std::move(field)});
    auto stack = std::make_unique<TiffStack>(std::move(views), std::move(images));
    stack->width = width;
    stack->height = height;

    DropRepeatedLastView(turn, [&](int32_t p) { return stack->Profile(p); }, kLeastViews);
    if (!turn.fault.empty()) fault(dir, turn.fault);
    stack->first_ = turn.first;
    stack->views = turn.count;
    stack->facts.kind = "TIFF stack";
    stack->facts.angles_known = !angles.empty();
    stack->facts.first_angle = turn.first_angle;
    stack->facts.notes = fieldNotes(s, counted);
    stack->facts.notes.insert(stack->facts.notes.end(), turn.notes.begin(), turn.notes.end());
    return stack;
}
