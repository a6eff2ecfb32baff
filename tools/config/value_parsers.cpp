#include "config/value_parsers.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// A positive number followed by at most one unit letter, as value * unit.
bool parse_scaled(const std::string& text, const char* units, const double* factors, double limit, double& out)
{
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    double factor = 1;
    if (*end != '\0') {
        const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(*end)));
        bool known = false;
        for (size_t i = 0; units[i] != '\0'; ++i) {
            if (units[i] == unit) {
                factor = factors[i];
                known = true;
            }
        }
        if (!known || end[1] != '\0') {
            return false;
        }
    }
    out = value * factor;
    return errno == 0 && std::isfinite(out) && out >= 1 && out <= limit;
}

}  // namespace

bool parse_whole_seconds(const std::string& text, int most, int& seconds)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > most) {
        return false;
    }
    seconds = static_cast<int>(value);
    return true;
}

bool parse_on_off(const std::string& text, bool& on)
{
    if (text == "on" || text == "yes" || text == "true") {
        on = true;
        return true;
    }
    if (text == "off" || text == "no" || text == "false") {
        on = false;
        return true;
    }
    return false;
}

bool parse_positive_number(const std::string& text, double& value)
{
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && errno == 0 && *end == '\0' && std::isfinite(value) && value > 0;
}

bool parse_positive_whole(const std::string& text, double most, double& value)
{
    return parse_positive_number(text, value) && value == std::floor(value) && value <= most;
}

bool parse_duration(const std::string& text, int64_t& seconds)
{
    static const double factors[] = {1, 60, 3600, 86400, 7 * 86400};
    double value = 0;
    if (!parse_scaled(text, "SMHDW", factors, 100.0 * 365 * 86400, value)) {
        return false;
    }
    seconds = static_cast<int64_t>(std::llround(value));
    return true;
}

bool parse_size(const std::string& text, uint64_t& bytes)
{
    static const double factors[] = {1024.0, 1024.0 * 1024, 1024.0 * 1024 * 1024, 1024.0 * 1024 * 1024 * 1024,
                                     1024.0 * 1024 * 1024 * 1024 * 1024};
    double value = 0;
    if (!parse_scaled(text, "KMGTP", factors, 1e18, value)) {
        return false;
    }
    bytes = static_cast<uint64_t>(std::llround(value));
    return true;
}

std::string FreeSpaceFloor::text() const
{
    if (percent > 0) {
        char out[32];
        std::snprintf(out, sizeof out, "%g%%", percent);
        return out;
    }
    return size_text(bytes);
}

bool parse_free_space_floor(const std::string& text, FreeSpaceFloor& floor)
{
    floor = FreeSpaceFloor();
    if (!text.empty() && text.back() == '%') {
        errno = 0;
        char* end = nullptr;
        const std::string number = text.substr(0, text.size() - 1);
        const double value = std::strtod(number.c_str(), &end);
        if (number.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0 || value > 100) {
            return false;
        }
        floor.percent = value;
        return true;
    }
    return parse_size(text, floor.bytes);
}

bool parse_http_address(const std::string& text, std::string& host, int& port)
{
    std::string portText = text;
    host = "127.0.0.1";
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) {
            return false;
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (text.find(':') != std::string::npos) {
        host = text.substr(0, text.rfind(':'));
        portText = text.substr(text.rfind(':') + 1);
    }
    if (host.empty() || portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::atoi(portText.c_str());
    return port <= 65535;
}

std::string duration_text(int64_t seconds)
{
    static const struct {
        int64_t seconds;
        const char* unit;
    } units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}};
    for (const auto& unit : units) {
        if (seconds % unit.seconds == 0) {
            return std::to_string(seconds / unit.seconds) + unit.unit;
        }
    }
    return std::to_string(seconds) + "s";
}

std::string size_text(uint64_t bytes)
{
    static const char units[] = "PTGMK";
    for (int i = 0; i < 5; ++i) {
        const uint64_t unit = 1ull << (10 * (5 - i));
        if (bytes >= unit && bytes % unit == 0) {
            return std::to_string(bytes / unit) + units[i];
        }
    }
    return std::to_string(bytes);
}

bool parse_sha256_fingerprint(const std::string& text, std::string& fingerprint)
{
    size_t digits = 0;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            ++digits;
        } else if (c != ':' && c != ' ') {
            return false;
        }
    }
    if (digits != 64) {
        return false;
    }
    fingerprint = text;
    return true;
}
