#pragma once

// TIFF tag numbers and field types, named once for the reader, the writer and the tests.
// The numbers are those of the TIFF 6.0 tables; the names are the tags' own.

#include <cstdint>

namespace tifftag {

inline constexpr std::uint16_t ImageWidth = 256;
inline constexpr std::uint16_t ImageLength = 257;
inline constexpr std::uint16_t BitsPerSample = 258;
inline constexpr std::uint16_t Compression = 259;
inline constexpr std::uint16_t PhotometricInterpretation = 262;
inline constexpr std::uint16_t FillOrder = 266;
inline constexpr std::uint16_t ImageDescription = 270;
inline constexpr std::uint16_t StripOffsets = 273;
inline constexpr std::uint16_t SamplesPerPixel = 277;
inline constexpr std::uint16_t RowsPerStrip = 278;
inline constexpr std::uint16_t StripByteCounts = 279;
inline constexpr std::uint16_t PlanarConfiguration = 284;
inline constexpr std::uint16_t Predictor = 317;
inline constexpr std::uint16_t SampleFormat = 339;
inline constexpr std::uint16_t SMinSampleValue = 340;
inline constexpr std::uint16_t SMaxSampleValue = 341;

}  // namespace tifftag

namespace tifftype {

inline constexpr std::uint16_t Byte = 1;
inline constexpr std::uint16_t Ascii = 2;
inline constexpr std::uint16_t Short = 3;
inline constexpr std::uint16_t Long = 4;
inline constexpr std::uint16_t Rational = 5;
inline constexpr std::uint16_t Float = 11;

}  // namespace tifftype
