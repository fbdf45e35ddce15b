#pragma once

// Writers of a scan as a directory of TIFF images, one image a frame, as corvane-find reads
// such a stack: uncompressed 16-bit grey images named <kind>_<number>.tif.

#include <cstdint>
#include <string>
#include <vector>

// The name of frame `number` of a kind ("proj", "flat" or "dark"): proj_0002.tif. With
// frames numbered on one counter over the acquisition, the reader places each open beam
// among the projections by its number.
std::string TiffStackName(const std::string& kind, int number);

// Writes width x height samples, row after row, to path as an uncompressed 16-bit grey TIFF
// in one strip; throws std::runtime_error when the file cannot be written.
void WriteTiffImage(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint16_t>& pixels);
