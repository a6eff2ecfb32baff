#include "config/camera_settings.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include "output/url_mask.h"

namespace {

bool valid_id(const std::string& id)
{
    if (id.empty()) {
        return false;
    }
    for (unsigned char c : id) {
        if (std::isspace(c) || std::iscntrl(c) || c == '/') {
            return false;
        }
    }
    return true;
}

bool parse_seconds(const std::string& text, int& seconds)
{
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > kMaxSegmentSeconds) {
        return false;
    }
    seconds = static_cast<int>(value);
    return true;
}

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

std::vector<std::string> split_words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

}  // namespace

std::vector<std::string> HookCommand::argv() const
{
    if (shell) {
        return {"/bin/sh", "-c", text()};
    }
    return words;
}

std::string HookCommand::text() const
{
    std::string out;
    for (const std::string& word : words) {
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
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

bool is_camera_field(const std::string& name)
{
    return name == "id" || name == "input" || name == "prefix" || name == "segment" || name == "max-age" ||
           name == "max-size" || name == "on-file" || name == "on-end";
}

const char* camera_field_names()
{
    return "id, input, prefix, segment, max-age, max-size, on-file, on-end";
}

std::string set_camera_field(CameraSettings& camera, const std::string& name, const std::string& value)
{
    if (name == "id") {
        if (!valid_id(value)) {
            return "an id must be non-empty and without spaces or '/', got '" + mask_url_passwords(value) + "'";
        }
        camera.id = value;
    } else if (name == "input") {
        if (value.empty()) {
            return "input must not be empty";
        }
        camera.input = value;
    } else if (name == "prefix") {
        if (value.empty() || value.back() == '/') {
            return "prefix must name files, not a directory: '" + mask_url_passwords(value) + "'";
        }
        camera.prefix = value;
    } else if (name == "segment") {
        if (!parse_seconds(value, camera.segmentSeconds)) {
            return "segment must be a whole number of seconds from 1 to " +
                   std::to_string(kMaxSegmentSeconds) + ", got '" + mask_url_passwords(value) + "'";
        }
    } else if (name == "max-age") {
        if (!parse_duration(value, camera.retention.maxAgeSeconds)) {
            return "max-age must be a duration such as 7d, 36h, 90m or 3600 (seconds), got '" + value + "'";
        }
    } else if (name == "max-size") {
        if (!parse_size(value, camera.retention.maxBytes)) {
            return "max-size must be a size such as 500G, 20G, 700M or 1000000 (bytes), got '" + value + "'";
        }
    } else if (name == "on-file" || name == "on-end") {
        HookCommand& hook = name == "on-file" ? camera.onFile : camera.onEnd;
        hook.words = split_words(value);
        if (hook.words.empty()) {
            return name + " must name a command";
        }
    } else {
        return "unknown camera field '" + name + "'";
    }
    return {};
}

std::string complete_cameras(std::vector<CameraSettings>& cameras)
{
    if (cameras.empty()) {
        return "no camera given (--input URL, or --config FILE)";
    }
    std::set<std::string> ids;
    for (size_t i = 0; i < cameras.size(); ++i) {
        CameraSettings& camera = cameras[i];
        const std::string which = camera.id.empty() ? "camera " + std::to_string(i + 1) : "camera '" + camera.id + "'";
        if (camera.input.empty()) {
            return which + " has no input";
        }
        if (camera.id.empty()) {
            if (cameras.size() > 1) {
                return which + " has no id (every camera needs one when there are several)";
            }
            camera.id = "camera";
        }
        if (!ids.insert(camera.id).second) {
            return "the id '" + camera.id + "' is given twice";
        }
        if (camera.prefix.empty()) {
            camera.prefix = "recordings/" + camera.id;
        }
    }
    return {};
}
