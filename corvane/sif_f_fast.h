#pragma once

#include <cstdint>

// Minimum and maximum of the image written last.
extern float SIF_F_min;
extern float SIF_F_max;
// Filled with the minimum and maximum (through SIF_F_form) when passed in as the description.
extern char SIF_F_desc[2048];
// Format of that description; receives the minimum, then the maximum, as doubles.
extern char SIF_F_form[2048];

// Writes rows (height pointers to width floats) as a single-strip little-endian float TIFF
// at path ("-" for standard output, flushed but not closed); desc may be null. An image
// whose file would reach 4 GiB, or any failure to create, write, flush or close the file,
// ends the process with "path : file not stored." and exit status 1.
void StoreImageFile_Float(const char* path, int32_t width, int32_t height, const float* const* rows,
                          const char* desc);
