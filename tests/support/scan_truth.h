#pragma once

#include <map>
#include <sstream>
#include <string>

#include "process.h"

// The sample-scan generator's report, one "key<TAB>value" line per fact, as a map.
inline std::map<std::string, std::string> Truth(const std::string& report)
{
    std::map<std::string, std::string> truth;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) truth[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return truth;
}

// Generates into dir the small scan that the corvane-find suites share: 128 columns, 32
// rows, 90 views, the axis at 66.7 and a drift of 3 rows. SCANGEN_PATH is known to every test.
inline RunResult GenerateSmallScan(const std::string& dir)
{
    return RunProgram({SCANGEN_PATH, "--out", dir, "--width", "128", "--height", "32", "--views", "90", "--centre",
                       "66.7", "--drift", "3", "--seed", "5"});
}
