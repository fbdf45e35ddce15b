#pragma once

#include <cstdint>
#include <cstdio>

// Minimum and maximum of the image written last.
extern float SIF_F_min;
extern float SIF_F_max;
// Filled with the minimum and maximum (through SIF_F_form) when passed in as the description.
extern char SIF_F_desc[2048];
// Format of that description; receives the minimum, then the maximum, as doubles.
extern char SIF_F_form[2048];

// Writes rows (height pointers to width floats) as a single-strip little-endian float TIFF
// at path ("-" for standard output, flushed but not closed); desc may be null. An image
// whose file would reach 4 GiB, a path that exists and is not a regular file, or any
// failure to create, write, flush or close the file ends the process with "path : file not
// stored." and exit status 1, after removing what was written of the file. The file is
// written in place; until it is closed, an interrupt or a fatal error removes it.
void StoreImageFile_Float(const char* path, int32_t width, int32_t height, const float* const* rows,
                          const char* desc);

// The same file, byte for byte, written under a temporary name beside path that takes
// path's name only when the file is whole, so that path keeps any earlier file until then;
// failures end the process as above, with no temporary left.
void ReplaceImageFile_Float(const char* path, int32_t width, int32_t height, const float* const* rows,
                            const char* desc);

// ReplaceImageFile_Float with SIF_F_desc, byte for byte, but with the caller's own buffer
// (size bytes, at least those of SIF_F_desc for the same file) in its place, and no global
// touched, so that threads may store side by side; false instead of the end of the process
// where the file could not be stored (no temporary left, path as it was), for a caller that
// decides which fault to report.
bool TryReplaceImageFile_Float(const char* path, int32_t width, int32_t height, const float* const* rows, char* own,
                               size_t size);

// Whether StoreImageFile_Float(path, width, height, rows, desc) would fit its file below
// 4 GiB, so that a caller can refuse an image before computing it.
bool FloatTiffFits(int32_t width, int32_t height, const char* desc);

// Replaces the close of each stored file (null restores fclose): a seam through which the
// tests make a close fail, as a quota or a network file system can at close.
void SetStoredFileCloseForTesting(int (*close)(std::FILE*));
