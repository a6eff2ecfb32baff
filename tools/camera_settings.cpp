/*
 * Checks camera settings in two stages. set_camera_field() takes one field at a time as text and
 * stores it only if it is valid by itself; complete_cameras() runs once all fields are in, since
 * defaults and distinct ids depend on the whole list. Both answer with a message, and an empty
 * string means success.
 */
#include "camera_settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "url_mask.h"

namespace {

bool valid_id(const std::string& id)
{
    if (id.empty()) {
        return false;
    }
    for (unsigned char c : id) {
        if (std::isspace(c) || std::iscntrl(c)) {
            return false;
        }
    }
    return true;
}

bool parse_seconds(const std::string& text, int& seconds)
{
    // strtol() would accept leading spaces and a sign, so " 5" and "+5" are turned away here.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // strtol() sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Text left over, as in "60s", is an error. seconds is written only after this check, so a bad
    // value leaves the old one in place.
    if (errno != 0 || *end != '\0' || value < 1 || value > kMaxSegmentSeconds) {
        return false;
    }
    seconds = static_cast<int>(value);
    return true;
}

}  // namespace

// Must list the same names as the branches of set_camera_field().
bool is_camera_field(const std::string& name)
{
    return name == "id" || name == "input" || name == "prefix" || name == "segment";
}

std::string set_camera_field(CameraSettings& camera, const std::string& name, const std::string& value)
{
    if (name == "id") {
        if (!valid_id(value)) {
            return "an id must be non-empty and without spaces, got '" + mask_url_passwords(value) + "'";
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
            // Only a lone camera gets the default id; its prefix, filled in after the id, then
            // becomes "recordings/camera".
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
