// Small text helpers for reading RTSP messages: header names are case-insensitive and
// values come with blanks around them.
#ifndef VDZ_TESTS_RTSP_TEXT_H
#define VDZ_TESTS_RTSP_TEXT_H

#include <cctype>
#include <string>

inline std::string lowered(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

inline std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

#endif
