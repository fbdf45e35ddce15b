// Parsing a list of angles in degrees, one number a word, with '#' comments.

#include "angle_list.h"

#include <charconv>
#include <cmath>

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// One word as a finite number in full, an optional '+' in front; false where it is none.
bool parseNumber(std::string_view word, double& v)
{
    std::string_view digits = word;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '-') return false;
    }
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc() && end == digits.data() + digits.size() && std::isfinite(v);
}

// A word as a message shows it: cut short after 40 characters, and what is not printable
// (the file may be anything) as '?'.
std::string shown(std::string_view word)
{
    constexpr size_t kShownWord = 40;
    std::string s(word.substr(0, kShownWord));
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return word.size() > kShownWord ? s + "..." : s;
}

}  // namespace

std::string ParseAngles(std::string_view text, std::vector<double>& degrees)
{
    degrees.clear();
    size_t line = 1;
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '\n') {
            ++line;
            ++at;
        } else if (isSpace(c)) {
            ++at;
        } else if (c == '#') {
            while (at < text.size() && text[at] != '\n') ++at;
        } else {
            size_t end = at;
            while (end < text.size() && text[end] != '\n' && text[end] != '#' && !isSpace(text[end])) ++end;
            const std::string_view word = text.substr(at, end - at);
            double v = 0;
            if (!parseNumber(word, v))
                return "line " + std::to_string(line) + ": \"" + shown(word) + "\" is not an angle in degrees.";
            degrees.push_back(v);
            at = end;
        }
    }
    if (degrees.empty()) return "no angles.";
    return "";
}
