// Fuzz target of the series reader: one input is a whole series directory, read and every
// view normalised as corvane reads it. The input is sections split at "\n--\n": the first
// is the log (output.log), each other one a file, its first line the name and the rest its
// bytes. Images are capped at 4096 pixels before anything is read, so the work stays small.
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

// The directory every input is written into, made once per process.
const std::filesystem::path& seriesDir()
{
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_rhp.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        for (const char* name : {"RHP_O", "RHP_D", "RHP_Q"}) unsetenv(name);
        return std::filesystem::path(pattern);
    }();
    return dir;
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
        }
    } catch (...) {
    }
    TermReadHiPic(series);
    return 0;
}

#ifdef RHP_REPLAY
#include <iterator>

// Reruns saved inputs (files, or every file of a directory) without the fuzzer.
int main(int argc, char** argv)
{
    int runs = 0;
    for (int k = 1; k < argc; ++k) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[k])) {
            for (const auto& e : std::filesystem::directory_iterator(argv[k])) files.push_back(e.path());
        } else {
            files.push_back(argv[k]);
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++runs;
        }
    }
    std::filesystem::remove_all(seriesDir());
    std::printf("replayed %d inputs\n", runs);
    return runs > 0 ? 0 : 1;
}
#endif
