// Uncompressed strips: every stored byte is a data byte.
#include "rif_decode.h"

namespace rif {

void InitNICDecode(std::uint32_t offset, std::uint32_t bytecount)
{
    SeekStrip(offset);
    bytes = static_cast<int>(bytecount);
}

int NICDecode()
{
    return ReadStoredByte("too few codes.");
}

void TermNICDecode()
{
    if (bytes != 0) Warning("too many codes");
}

}  // namespace rif
