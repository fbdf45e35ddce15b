#pragma once

#include <map>
#include <sstream>
#include <string>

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
