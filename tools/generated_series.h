#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// What the two scan generators (scangen and phantomgen) do alike, whatever sample and noise
// they model: the order of the exposures, the rounding of counts, the numbers of their
// options with the messages about them, the HiPic files of a series, the drift image built
// view by view, and the truth lines both print. Each fault ends the process with one line
// "program: message" and exit status 1.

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

// The rotation centre at detector row r of an axis through `centre` at row height / 2 that
// leans by tiltDegrees in the detector plane.
double CentreAtRow(double centre, long height, double tiltDegrees, double r);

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
