// PackBits strips: a header byte h announces h + 1 literal bytes (h below 128), 257 − h
// copies of the next byte (h above 128) or nothing (h = 128). Runs may cross row ends but
// never strip ends.
#include "rif_decode.h"

namespace rif {
namespace {

// 0: the next stored byte is a header; positive: literal bytes still to copy;
// negative: minus the copies of MPBrep still to deliver.
int MPBlen = 0;
int MPBrep = 0;

}  // namespace

void InitMPBDecode(std::uint32_t offset, std::uint32_t bytecount)
{
    SeekStrip(offset);
    MPBlen = 0;
    bytes = static_cast<int>(bytecount);
}

int MPBDecode()
{
    if (MPBlen < 0) {
        ++MPBlen;
        return MPBrep;
    }
    if (MPBlen > 0) {
        --MPBlen;
        return ReadStoredByte("MPB too few codes.");
    }
    for (;;) {
        const int h = ReadStoredByte("MPB too few codes.");
        if (h == 128) continue;  // no operation, but it used up a byte of the budget
        if (h < 128) {
            MPBlen = h;
            return ReadStoredByte("MPB too few codes.");
        }
        MPBlen = h - 256;
        MPBrep = ReadStoredByte("MPB too few codes.");
        return MPBrep;  // the first of 257 − h copies; −MPBlen more follow
    }
}

void TermMPBDecode()
{
    if (MPBlen != 0)
        Warning("MPB too many data");
    else if (bytes != 0)
        Warning("MPB too many code");
}

}  // namespace rif
