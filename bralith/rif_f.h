#pragma once

// Reads the first image of the TIFF file at path into rows of doubles. Null outputs are
// not wanted; with rows null only the header and the tags that the wanted outputs need
// are read. Rows (an array of height pointers, each to its own block of width doubles)
// and the description belong to the caller, who releases each with std::free. Any fault
// writes "path : message" to standard error and ends the process with status 1.
// Returns 0 for floating-point samples, else the bits per sample (1 to 32) of the
// unsigned integer samples.
int ReadImageFile_Float(const char* path, int* width, int* height, double*** rows, char** description);
