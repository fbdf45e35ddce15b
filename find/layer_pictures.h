#pragma once

// The pictures of corvane-find's results, drawn from what it found: a contact sheet and a
// focus curve per layer, and the tilt of the axis over the layers. Each returns an empty
// text when its files are stored, else why not.

#include <memory>
#include <string>
#include <vector>

#include "large_block.h"
#include "pictures.h"
#include "report.h"
#include "search.h"

// What a layer's pictures keep of its final slices, taken one slice at a time as the
// search hands them over, so that no slice stays in memory for them: a thumbnail of each,
// centres ascending, where each is stored, and the map of where they differ.
//
// The crops beside the thumbnails are read back from the stored files once every slice has
// passed: only then is the region where the trials differ most known, and a second look
// at the disk, a crop's rows at a time, costs less than keeping every slice, or a part of
// each large enough to crop from at full resolution, in memory.
struct SlicesForPictures {
    std::vector<Thumbnail> thumbnails;
    std::vector<std::string> paths;  // each slice's float TIFF file, "" where there is none
    DifferenceMap differences;
    int width = 0;                   // side of the square slices
};

// Keeps what the pictures need of one final slice (width x width, row after row), stored
// at path.
void KeepForPictures(SlicesForPictures& kept, double centre, int width, const float* slice, const std::string& path);

// KeepForPictures for the slices of a layer as the search hands them over, each reduced
// on a thread of its own while the caller goes on, and taken into what the pictures keep
// in the order they came by Finish. The slices being reduced hold at most
// kMostReducingBytes; a slice that alone holds more is reduced on the caller's thread.
class PictureKeeper {
public:
    PictureKeeper();
    ~PictureKeeper();  // waits for the threads
    PictureKeeper(PictureKeeper&&) noexcept;
    PictureKeeper& operator=(PictureKeeper&&) noexcept;

    void Keep(double centre, int width, std::shared_ptr<const ImageBlock> slice, std::string path);
    const SlicesForPictures& Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The crop of `region` from the float TIFF image at path, read a band of rows at a time;
// empty text, else "path : why".
std::string ReadCrop(const std::string& path, const Rect& region, Thumbnail& crop);

// "<prefix>_sheet.png" and "<prefix>_focus.png", where prefix is the sinogram's name
// without ".tif" (the directory and the layer as the slice names pad it). The thumbnails
// are those of result.final_trials; the framed one is the trial nearest the chosen centre;
// beside each shown, its crop of the region where the shown trials differ most inside the
// disk that all of them reconstruct in full, clear of the rings of dead columns; the
// scores are those of `measure`. Drift and first estimate that are not numbers are shown
// as not known. With `stores`, the pictures are handed to them once drawn (see
// PictureStores).
std::string DrawLayerPictures(const std::string& prefix, const LayerResult& result, const SlicesForPictures& kept,
                              FocusMeasure measure, PictureStores* stores = nullptr);

// "<dir>/tilt.png": each layer's own centre from its trials (with their error) against the
// detector row it belongs to, and the tilt's line: the axis the mirror views measured where it was taken
// whole, else the fitted line.
std::string DrawTiltPicture(const std::string& dir, const std::vector<LayerResult>& layers, const TiltFit& tilt,
                            PictureStores* stores = nullptr);
