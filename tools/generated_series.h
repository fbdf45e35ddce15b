#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

// What the two scan generators (scangen and phantomgen) do alike, whatever sample and noise
// they model: the order of the exposures, the rounding of counts, the numbers of their
// options with the messages about them, the HiPic files of a series, the drift image built
// view by view, and the truth lines both print. Each fault ends the process with one line
// "program: message" and exit status 1.

// The options every generator takes, with their defaults (a generator may set its own
// default height).
struct SeriesOptions {
    std::string out = "scan";
    long width = 256, height = 64, views = 180;
    double centre = 0.0;  // at row height / 2; the generator's default once the width is known
    bool centreGiven = false;
    double drift = 0.0;  // rows the sample sinks over the scan; by default min(3, height - 1)
    bool driftGiven = false;
    unsigned long long seed = 1;
    long i0 = 5;
    double tilt = 0.0;  // degrees; the centre column grows by tan(tilt) per row
    bool tiltGiven = false;
    long dead = 0;  // detector columns that read like the dark image
};

// Walks the command line: --help or -h prints usage and ends with exit status 0; a name for
// which isFlag says true stands alone; every other name is handed with the argument after it
// to read, or is the fault "NAME needs a value" (or "unknown argument 'NAME'" without "--").
void ReadCommandLine(const char* program, int argc, char** argv, const char* usage,
                     const std::function<bool(const std::string&)>& isFlag,
                     const std::function<void(const std::string&, const char*)>& read);

// Reads --out, --width, --height, --views, --seed, --i0 or --dead into o, with the fault for a
// bad value; false for any other name.
bool ReadSeriesOption(const char* program, SeriesOptions& o, const std::string& name, const char* value);

// Sets the default drift, then the faults both generators check last: too many dead columns
// for the width, a drift of the height or more.
void FinishSeriesOptions(const char* program, SeriesOptions& o);

// The rotation centre at detector row r: the axis crosses row height / 2 at o.centre and
// leans by o.tilt degrees in the detector plane.
double CentreAtRow(const SeriesOptions& o, double r);

// The fewest columns between the axis and either edge of the detector, over all rows.
double RoomAroundAxis(const SeriesOptions& o);

// One exposure of a series.
struct Acquisition {
    int seq;      // number in the image's name, from 1 in acquisition order
    double time;  // seconds from the first exposure
    int kind;     // 0 open beam, 1 sample view
    long view;    // the view index, or for an open beam the view that follows it
};

// Views in angle order with i0 open beams spread evenly among them, the first before the
// first view and, with two or more, the last after the last view; one second each.
std::vector<Acquisition> AcquisitionOrder(long views, long i0);

// A detector count: v rounded to the nearest integer and held to 0..65535.
uint16_t ToCount(double v);

// "program: message" on standard error, then exit status 1.
[[noreturn]] void FailGenerator(const char* program, const std::string& message);

// The value of option `name`, or the fault "NAME needs an integer from LO to HI, not 'TEXT'".
long ParseInteger(const char* program, const std::string& name, const char* text, long lo, long hi);

// The value of option `name`, or the fault "NAME needs a finite number, not 'TEXT'".
double ParseReal(const char* program, const std::string& name, const char* text);

// The value of option `name`, or the fault "NAME needs a number from LO to HI, not 'TEXT'".
double ParseReal(const char* program, const std::string& name, const char* text, double lo, double hi);

// `count` detector columns drawn with g from the middle three quarters of the width, where
// the sample's shadow is, at least two apart so that each ring stands alone; ascending.
std::vector<long> PickDeadColumns(std::mt19937_64 g, long width, long count);

// Creates the series directory, or the fault "cannot create the directory DIR".
void CreateSeriesDirectory(const char* program, const std::string& dir);

// DIR/q<seq>.img, the name of the image numbered seq in a HiPic series.
std::string HiPicImagePath(const std::string& dir, int seq);

// Writes one HiPic image, or the fault "cannot write PATH".
void StoreHiPicImage(const char* program, const std::string& path, long width, long height,
                     const std::vector<uint16_t>& pixels);

// Writes DIR/output.log, a line for each exposure with the view's angle in degrees as its
// sort key, or the fault "cannot write DIR/output.log".
void StoreSeriesLog(const char* program, const std::string& dir, const std::vector<Acquisition>& order, long views);

// The drift image of a series (views as columns, detector rows as rows), built as the images
// are made: the dark, then the open beams in acquisition order, then the views.
class DriftImage {
public:
    DriftImage(long width, long height, long views);
    void SetDark(std::vector<uint16_t> dark);
    void AddOpenBeam(double time, std::vector<uint16_t> beam);
    // Fills column a.view from the sample view taken at a.time.
    void AddView(const Acquisition& a, const std::vector<uint16_t>& view);
    // Writes the image as a float TIFF; a failure ends the process as StoreImageFile_Float says.
    void Store(const std::string& path) const;

private:
    long W, H, M;
    std::vector<uint16_t> dark_;
    std::vector<std::vector<uint16_t>> beams_;
    std::vector<double> beamTimes_;
    std::vector<float> image_;
};

// The truth every generated series states, from the series to the corvane example.
struct SeriesTruth {
    std::string series;      // the --out given
    std::string driftImage;  // where the drift image lies
    std::string otherFiles;  // what the series holds besides the views and open beams
    long width, height, views, i0;
    double centre;  // at row height / 2
    double drift;   // rows the sample sinks over the scan
};
void PrintSeriesTruth(const SeriesTruth& t);

// The line "tilt DEGREES CENTRE_AT_ROW_0 SLOPE".
void PrintTiltTruth(double degrees, double centreAtRow0);

// The line "dead_columns K,K,..." when there are any.
void PrintDeadColumns(const std::vector<long>& dead);
