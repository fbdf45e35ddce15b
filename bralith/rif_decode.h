#pragma once

// Internal face of the TIFF reader, shared by the reader and its three strip-decoder
// families (one codec per source file). Not for use outside rif_f.

#include <cstdint>
#include <cstdio>

namespace rif {

// The open stream of the image being read; owned by ReadImageFile_Float.
extern std::FILE* file;
// The path as the caller gave it; every message names it.
extern const char* Path;
// Stored bytes of the current strip not yet read (the strip's byte budget).
extern int bytes;
// Fill-order map applied to every stored byte of a strip the moment it is read.
extern const unsigned char* byte;

// Writes "Path : message" to standard error and ends the read with status 1.
[[noreturn]] void Error(const char* message);
// Writes "Path : text (warning)." to standard error; reading goes on.
void Warning(const char* text);

// Takes one stored byte of the current strip through the fill-order map; a spent budget
// ends with message, the end of the file with "unexpected end of file.".
int ReadStoredByte(const char* message);
// Moves the stream to offset from the start of the file; the outcome shows at the next read.
void SeekStrip(std::uint32_t offset);

// Uncompressed strips.
void InitNICDecode(std::uint32_t offset, std::uint32_t bytecount);
int NICDecode();
void TermNICDecode();

// PackBits strips.
void InitMPBDecode(std::uint32_t offset, std::uint32_t bytecount);
int MPBDecode();
void TermMPBDecode();

// LZW strips.
void InitLZWDecode(std::uint32_t offset, std::uint32_t bytecount);
int LZWDecode();
void TermLZWDecode();

// A block of count × size bytes from std::malloc, or null when that size cannot be
// represented or the allocation fails (also above RIF_F_MAX_ALLOC when a build sets it).
void* CheckedMalloc(std::uint64_t count, std::uint64_t size);
// The same, zero-filled (std::calloc).
void* CheckedCalloc(std::uint64_t count, std::uint64_t size);

}  // namespace rif
