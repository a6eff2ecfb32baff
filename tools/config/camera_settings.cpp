#include "config/camera_settings.h"

#include <cctype>
#include <set>
#include <sstream>

#include "config/input_file.h"
#include "config/value_parsers.h"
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

bool is_camera_field(const std::string& name)
{
    return name == "id" || name == "input" || name == "input-file" || name == "prefix" || name == "segment" || name == "max-age" ||
           name == "max-size" || name == "on-file" || name == "on-end";
}

const char* camera_field_names()
{
    return "id, input, input-file, prefix, segment, max-age, max-size, on-file, on-end";
}

std::string set_camera_field(CameraSettings& camera, const std::string& name, const std::string& value)
{
    if (name == "id") {
        if (!valid_id(value)) {
            return "an id must be non-empty and without spaces or '/', got '" + mask_url_passwords(value) + "'";
        }
        camera.id = value;
    } else if (name == "input" || name == "input-file") {
        if (value.empty()) {
            return name + " must not be empty";
        }
        if (!camera.input.empty()) {
            return "give input or input-file, not both";
        }
        if (name == "input") {
            camera.input = value;
        } else {
            const std::string error = read_input_file(value, camera.input);
            if (!error.empty()) {
                return error;
            }
            camera.inputFile = value;
        }
    } else if (name == "prefix") {
        if (value.empty() || value.back() == '/') {
            return "prefix must name files, not a directory: '" + mask_url_passwords(value) + "'";
        }
        camera.prefix = value;
    } else if (name == "segment") {
        if (!parse_whole_seconds(value, kMaxSegmentSeconds, camera.segmentSeconds)) {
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
