/*
 * Converts argument text through strtol and strtod; only integers are clamped.
 */
#include "args.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

int ReadIntArgument(const char* text)
{
    const long value = std::strtol(text, nullptr, 10);
    // strtol itself saturates at long's limits, so 99999999999 becomes INT_MAX.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

double ReadRealArgument(const char* text)
{
    return std::strtod(text, nullptr);
}
