// Tells the kinds of scan apart: an HDF5 file by its signature, a HiPic series by its
// acquisition log, a TIFF stack by its images.

#include "open_scan.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "error.h"
#include "hdf5_scan.h"
#include "hipic_scan.h"
#include "tiff_stack.h"

namespace {

namespace fs = std::filesystem;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The HDF5 signature lies at byte 0, 512, 1024, ... (a user block may come first).
bool isHdf5(const std::string& path)
{
    static constexpr std::array<char, 8> kSignature = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
    std::ifstream in(path, std::ios::binary);
    for (std::streamoff at = 0; in && at <= (std::streamoff{1} << 30); at = at == 0 ? 512 : at * 2) {
        std::array<char, 8> head{};
        in.seekg(at);
        if (!in.read(head.data(), head.size())) return false;
        if (head == kSignature) return true;
    }
    return false;
}

// A series directory holds corvane's acquisition log; a TIFF stack holds TIFF images and
// no such log.
bool holdsHiPicLog(const fs::path& dir)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (lower(e.path().filename().string()) == "output.log") return true;
    return false;
}

bool holdsTiffImages(const fs::path& dir)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string ext = lower(e.path().extension().string());
        if (ext == ".tif" || ext == ".tiff") return true;
    }
    return false;
}

}  // namespace

std::unique_ptr<Scan> OpenScan(const std::string& path, const ScanOptions& options)
{
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        // A directory that is neither goes to the series reader, whose messages say what a
        // series lacks.
        if (!holdsHiPicLog(path) && holdsTiffImages(path)) return OpenTiffStack(path, options.flats, options.darks, options.angles);
        return OpenHiPicScan(path);
    }
    // A path that is not there is a series directory that cannot be opened, as corvane says.
    if (!fs::exists(path, ec)) return OpenHiPicScan(path);
    if (isHdf5(path)) return OpenHdf5Scan(path, options.entry);
    Error((path + " : not a scan: expected a HiPic series directory, a directory of TIFF projections, or an HDF5 "
                  "file in DXchange or NXtomo layout.")
              .c_str());
}
