// Fuzz target of the series reader: one input is a whole series directory, read and every
// view normalised as corvane reads it. The input is sections split at "\n--\n": the first
// is the log (output.log), each other one a file, its first line the name and the rest its
// bytes. Images are capped at 4096 pixels before anything is read, so the work stays small.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "rhp.h"

namespace {

constexpr std::string_view kSeparator = "\n--\n";

void writeFile(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that could be taken for an image and promises more than the cap is not run.
bool withinCap(std::string_view bytes)
{
    if (bytes.size() < 8 || bytes[0] != 'I' || bytes[1] != 'M') return true;
    const auto u16 = [&](size_t at) { return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8; };
    return static_cast<uint32_t>(u16(4)) * static_cast<uint32_t>(u16(6)) <= 4096;
}

// The directory every input is written into, made once per process and removed with it.
struct SeriesDir {
    std::filesystem::path path;
    SeriesDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_rhp.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        for (const char* name : {"RHP_O", "RHP_D", "RHP_Q"}) unsetenv(name);
        path = pattern;
    }
    ~SeriesDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::filesystem::path& seriesDir()
{
    static const SeriesDir dir;
    return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path& dir = seriesDir();
    if (size > 65536) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> sections;
    for (size_t at = 0;;) {
        const size_t end = input.find(kSeparator, at);
        sections.push_back(input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + kSeparator.size();
    }
    if (sections.size() > 65) return 0;
    writeFile(dir / "output.log", sections[0]);
    for (size_t k = 1; k < sections.size(); ++k) {
        const size_t eol = sections[k].find('\n');
        const std::string name(sections[k].substr(0, eol));
        const std::string_view bytes = eol == std::string_view::npos ? std::string_view() : sections[k].substr(eol + 1);
        if (name.empty() || name.size() > 64 || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos)
            continue;
        if (!withinCap(bytes)) return 0;
        writeFile(dir / name, bytes);
    }

    HiPicSeries series;
    try {
        InitReadHiPic(dir.c_str(), series);
        for (int32_t i = 0; i < series.view_count; ++i) {
            ReadHiPicRows(series, i, series.height / 2, series.height - series.height / 2);
            ReadHiPic(series, i);
            // The open beams a view is normalised by are two of the series' own.
            int32_t k = -1;
            double w = 0;
            HiPicOpenBeamPair(series, i, k, w);
            if (k < 0 || k + 1 >= series.i0_count || !std::isfinite(w)) __builtin_trap();
        }
    } catch (...) {
    }
    TermReadHiPic(series);
    return 0;
}
