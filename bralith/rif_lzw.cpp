// LZW strips: codes of 9 to 12 bits, most significant bit first. Strings are never stored
// whole: each defined code keeps its prefix code and last byte, and the current string is
// unrolled once into a ring, back to front, then delivered one byte per call.
#include <cstdint>

#include "rif_decode.h"

namespace rif {
namespace {

constexpr int kClear = 256;
constexpr int kEndOfInformation = 257;
constexpr int kFirstCode = 258;
constexpr int kCodeLimit = 4096;
// The longest string codes up to 4095 can define: the root byte plus one byte for each of
// the 3838 definable codes. Ring positions are taken modulo this length.
constexpr int kRing = kCodeLimit - kFirstCode + 1;

std::uint32_t LZWbuf = 0;  // bit buffer; stored bytes enter at the low end
int LZWnum = 0;            // buffered bits below the last code taken; negative while short
int LZWlen = 9;            // current code width
int LZWmask = 511;         // 2^LZWlen − 1
std::uint16_t LZWcode = kFirstCode;  // the next code to be defined
std::uint16_t LZWold = kClear;       // previous code; kClear when there is none
std::uint16_t LZWHead[kCodeLimit - kFirstCode];  // prefix code of each defined code
std::uint8_t LZWTail[kCodeLimit - kFirstCode];   // last byte of each defined code
std::uint8_t LZWring[kRing];  // current string, last byte at LZWbase, first byte LZWsize − 1 later
int LZWbase = 0;
int LZWsize = 0;
int LZWrem = 0;               // bytes of the current string not yet delivered
std::uint16_t LZWlast = 0;    // first byte of the current string

// Shifts stored bytes into the buffer until it holds the bits of one code.
int takeCode()
{
    LZWnum -= LZWlen;
    while (LZWnum < 0) {
        LZWbuf = (LZWbuf << 8) + static_cast<std::uint32_t>(ReadStoredByte("LZW too few codes."));
        LZWnum += 8;
    }
    return static_cast<int>((LZWbuf >> LZWnum) & static_cast<std::uint32_t>(LZWmask));
}

}  // namespace

void InitLZWDecode(std::uint32_t offset, std::uint32_t bytecount)
{
    SeekStrip(offset);
    LZWnum = 0;
    LZWlen = 9;
    LZWmask = 511;
    LZWrem = 0;
    LZWcode = kFirstCode;
    LZWold = kClear;
    bytes = static_cast<int>(bytecount);
}

int LZWDecode()
{
    if (LZWrem <= 0) {
        int code = takeCode();
        if (code == kEndOfInformation) Error("LZW unexpected end of code.");
        while (code == kClear) {
            LZWlen = 9;
            LZWmask = 511;
            LZWold = kClear;
            code = takeCode();
            if (code == kEndOfInformation) Error("LZW unexpected end of code.");
        }
        if (LZWold == kClear) {
            // First code of a strip or after a Clear: a single byte, nothing defined.
            if (code > 255) Error("LZW bad code after clear code.");
            LZWring[0] = static_cast<std::uint8_t>(code);
            LZWbase = 0;
            LZWsize = 1;
            LZWlast = static_cast<std::uint16_t>(code);
            LZWcode = kFirstCode;
            LZWold = static_cast<std::uint16_t>(code);
            LZWrem = 1;
        } else {
            if (LZWcode == kCodeLimit) Error("LZW missing clear code.");
            if (code > LZWcode) Error("LZW bad code.");
            if (code < LZWcode) {
                LZWbase = 0;
                int k = 0;
                int c = code;
                // Unroll back to front; every prefix is an earlier code, so this ends.
                while (c > kEndOfInformation) {
                    LZWring[k] = LZWTail[c - kFirstCode];
                    c = LZWHead[c - kFirstCode];
                    ++k;
                }
                LZWring[k] = static_cast<std::uint8_t>(c);
                LZWsize = k + 1;
                LZWlast = static_cast<std::uint16_t>(c);
            } else {
                // The code about to be defined: the previous string plus its own first
                // byte, added below it in the ring without moving it.
                LZWbase = (LZWbase + kRing - 1) % kRing;
                LZWring[LZWbase] = static_cast<std::uint8_t>(LZWlast);
                ++LZWsize;
            }
            LZWHead[LZWcode - kFirstCode] = LZWold;
            LZWTail[LZWcode - kFirstCode] = static_cast<std::uint8_t>(LZWlast);
            ++LZWcode;
            // The width grows one code early (at 511, 1023, 2047 rather than 512, ...),
            // as TIFF writers have always done; the next code is read with the new width.
            if (LZWcode == LZWmask && LZWlen <= 11) {
                ++LZWlen;
                LZWmask = 2 * LZWmask + 1;
            }
            LZWold = static_cast<std::uint16_t>(code);
            LZWrem = LZWsize;
        }
    }
    --LZWrem;
    return LZWring[(LZWbase + LZWrem) % kRing];
}

void TermLZWDecode()
{
    if (LZWrem > 0) {
        Warning("LZW too many data");
        return;
    }
    LZWnum -= LZWlen;
    while (LZWnum < 0 && bytes > 0) {
        LZWbuf = (LZWbuf << 8) + static_cast<std::uint32_t>(ReadStoredByte("LZW too few codes."));
        LZWnum += 8;
    }
    const std::uint32_t mask = static_cast<std::uint32_t>(LZWmask);
    if (LZWnum < 0) {
        // Out of bytes: only an end code one bit narrower can end exactly here.
        if (!(LZWnum == -1 && (LZWbuf & (mask >> 1)) == kEndOfInformation))
            Warning("LZW missing end of code");
    } else if (bytes > 0) {
        Warning("LZW too many code");
    } else if (((LZWbuf >> LZWnum) & mask) != kEndOfInformation &&
               ((LZWbuf >> (LZWnum + 1)) & (mask >> 1)) != kEndOfInformation) {
        Warning("LZW missing end of code");
    }
}

}  // namespace rif
