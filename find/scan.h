#pragma once

// A scan as corvane-find reads it, whatever holds it (a HiPic series, an HDF5 file, a
// directory of TIFF projections): views of width x height samples normalised by the open
// beam (1 where nothing absorbs), in the order of their angles, equally spaced over one half
// turn. Every reader ends the process with a one-line message naming the file on any fault,
// as corvane's series reader does; only TryReadRows returns one, where the storage can.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the summary says of where the views came from.
struct ScanFacts {
    std::string kind;                // "HiPic series", "DXchange file", ...
    bool hipic = false;              // corvane reads the same views, so its command reproduces the trials
    double first_angle = 0;          // degrees, of view 0, where the file records angles
    bool angles_known = false;       // the file gave the angles (else equal steps are assumed)
    std::vector<std::string> notes;  // what was left out or assumed, one sentence each
};

// The open beams a scan's views are normalised by, over a band of detector rows: for each
// open beam (one image, or a group averaged), the mean ln(open beam - dark) over each of a
// few runs of neighbouring columns in each row, and for each view the two open beams its own
// is interpolated between. Where the beam keeps its shape, what changes between open beams
// is their own noise, which the interpolation lays over the views as a pattern of rows that
// changes from view to view as a drift would; the runs of columns show that noise apart
// from a change of the beam, which every run shares.
struct OpenBeamRows {
    int32_t runs = 0;                        // runs of columns per row
    std::vector<std::vector<double>> beams;  // per open beam in time order: rows x runs values, row after row
    std::vector<int32_t> earlier;            // per view: the open beam interpolated from
    std::vector<double> weight;              // per view: the weight of the one after it
};

class Scan {
public:
    virtual ~Scan() = default;

    // Writes rows first .. first + count - 1 of view `index` (0 .. views - 1), normalised,
    // into out: count rows of width floats, one after another.
    virtual void ReadRows(int32_t index, int32_t first, int32_t count, float* out) = 0;

    // Releases the files; no read may follow.
    virtual void Close() {}

    // Another reader of the same views, for another thread: its reads may run alongside this
    // scan's and other readers' (of other views), and it must go before the scan is closed.
    // Null where the storage allows one reader at a time only (the default).
    virtual std::unique_ptr<Scan> Reader() { return nullptr; }

    // ReadRows, but a fault comes back as its one-line message (empty when none) instead of
    // ending the process, where the storage can tell; the default ends it as ReadRows does.
    virtual std::string TryReadRows(int32_t index, int32_t first, int32_t count, float* out)
    {
        ReadRows(index, first, count, out);
        return {};
    }

    // Ends the process, with the message reading it gives, where any read of view `index`
    // would meet a fault, so that readers that cannot return their faults meet none; nothing
    // where TryReadRows returns every fault (the default).
    virtual void Check(int32_t /*index*/) {}

    // The open beams of rows first .. first + count - 1 (see OpenBeamRows); none where the
    // views are normalised by one open beam, or not by the scan's own (the default).
    virtual OpenBeamRows OpenBeams(int32_t /*first*/, int32_t /*count*/) const { return {}; }

    int32_t width = 0;
    int32_t height = 0;
    int32_t views = 0;
    ScanFacts facts;
};

// The -ln sinograms of several layers along a drift of Dz rows over the scan, as corvane
// builds one (row i from the row that view i reads on the layer's drift line, zeros where
// it lies off the detector), read in one pass over the views so that a reader whose
// storage packs a view together reads it once. sinograms[n] has views rows of width floats
// for layers[n].
void ReadSinograms(Scan& scan, const std::vector<int>& layers, double Dz, const std::vector<float* const*>& sinograms);
