#include "bp_kernel.h"

void BackProjectFast(int N, const BPView* views, int count, const BPDisk& disk, int32_t* F)
{
    BackProjectPlain(N, views, count, disk, F);
}
