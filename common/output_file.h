#pragma once

// An output file written under a temporary name beside its path, which takes the path's
// name only once it is whole: the path holds the earlier file or the new one, never part
// of one, and of two runs storing the same path at once one leaves its file whole.

#include <cstdio>
#include <optional>
#include <string>

#include "unfinished_files.h"

class OutputFile {
public:
    // Creates the temporary, path.XXXXXX under a name no other file has, for writing bytes.
    // Refused (stream() null, errno set) when path names anything but a regular file (a
    // FIFO or a device, EEXIST; a directory, EISDIR) or when the temporary cannot be made.
    explicit OutputFile(std::string path);
    // Removes the temporary unless Commit has renamed it.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Where the bytes go; null when the file was refused.
    std::FILE* stream() const { return stream_; }

    // Flushes the stream, pushes it to the disk, closes it and renames it to path. False,
    // with errno set and the temporary removed, when that or any earlier write failed.
    bool Commit();

private:
    void discard();

    std::string path_;
    std::string temporary_;
    std::optional<UnfinishedFile> unfinished_;
    std::FILE* stream_ = nullptr;
};
