// Write-then-rename for every file corvane-find and bralith store: a full disk, a file-size
// limit, an interrupt or a second run into the same directory never leaves a cut-short
// file under an output's name, nor a temporary beside it.
#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Temporaries made by this process so far; with the process id and the clock it makes each
// name different from the last, and the exclusive create makes sure of it.
std::atomic<uint64_t> temporariesMade{0};

// A well-mixed 64-bit value from a plain counter (splitmix64's finaliser).
uint64_t mixed(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// path.XXXXXX with six letters or digits in place of the Xs.
std::string temporaryName(const std::string& path)
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t bits = mixed(now ^ (static_cast<uint64_t>(getpid()) << 40) ^ mixed(temporariesMade.fetch_add(1)));
    std::string name = path + ".XXXXXX";
    for (size_t k = name.size() - 6; k < name.size(); ++k) {
        name[k] = kLetters[bits % (sizeof kLetters - 1)];
        bits /= sizeof kLetters - 1;
    }
    return name;
}

// Whether path may be replaced: it does not exist yet, or it is a regular file. A FIFO, a
// device or a directory is not ours to replace by a file of the same name.
bool replaceable(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return true;  // the create beside it tells what is wrong
    if (S_ISREG(st.st_mode)) return true;
    errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
    return false;
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path))
{
    if (!replaceable(path_)) return;
    // The name is registered before the file exists, so an interrupt at any moment after
    // the create finds it; the create's mode leaves the umask to decide who may read it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = temporaryName(path_);
        unfinished_.emplace(temporary_.c_str());
        const int fd = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            unfinished_->Created();
            stream_ = fdopen(fd, "wb");
            if (stream_ != nullptr) return;
            const int e = errno;
            close(fd);
            unlink(temporary_.c_str());
            unfinished_.reset();
            errno = e;
            return;
        }
        const int e = errno;
        unfinished_.reset();
        errno = e;
        if (e != EEXIST) return;
    }
}

OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::Commit()
{
    if (stream_ == nullptr) return false;
    // The system may accept every write and report a full disk or a quota only when the
    // data goes to the disk or the file is closed.
    const bool written = std::ferror(stream_) == 0 && std::fflush(stream_) == 0 && fsync(fileno(stream_)) == 0;
    const int e = errno;
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!written || !closed || std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        const int reason = !written ? (e != 0 ? e : EIO) : errno;
        discard();
        errno = reason;
        return false;
    }
    unfinished_.reset();
    return true;
}

void OutputFile::discard()
{
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (unfinished_) {
        const int e = errno;
        unlink(temporary_.c_str());
        unfinished_.reset();
        errno = e;
    }
}
