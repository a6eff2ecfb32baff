// One camera to record, as given on the command line or in a config file, and the rules its
// fields follow.
#ifndef VDZ_TOOLS_CONFIG_CAMERA_SETTINGS_H
#define VDZ_TOOLS_CONFIG_CAMERA_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

// Which closed files of a camera to keep; 0 is no limit.
struct Retention {
    int64_t maxAgeSeconds = 0;
    uint64_t maxBytes = 0;
    bool operator==(const Retention& other) const
    {
        return maxAgeSeconds == other.maxAgeSeconds && maxBytes == other.maxBytes;
    }
};

// A command run for an event of the camera: argv as given, or one text for /bin/sh -c.
struct HookCommand {
    std::vector<std::string> words;
    bool shell = false;

    bool empty() const { return words.empty(); }
    std::vector<std::string> argv() const;
    std::string text() const;  // for messages
    bool operator==(const HookCommand& other) const { return words == other.words && shell == other.shell; }
};

struct CameraSettings {
    std::string id;
    std::string input;
    std::string inputFile;  // where input was read from (input-file); empty when given as it is
    std::string prefix;  // empty: recordings/<id>
    int segmentSeconds = 60;
    Retention retention;
    HookCommand onFile;
    HookCommand onEnd;

    bool operator==(const CameraSettings& other) const
    {
        return id == other.id && input == other.input && prefix == other.prefix &&
               segmentSeconds == other.segmentSeconds && retention == other.retention &&
               onFile == other.onFile && onEnd == other.onEnd;
    }
    bool operator!=(const CameraSettings& other) const { return !(*this == other); }
};

constexpr int kMaxSegmentSeconds = 24 * 60 * 60;

// The camera fields by name: "id", "input", "input-file", "prefix", "segment", "max-age",
// "max-size", "on-file", "on-end".
bool is_camera_field(const std::string& name);
const char* camera_field_names();  // "id, input, ..." for messages
// Sets one field from text; returns an error message, empty on success. A hook's text is
// split at spaces into its argv (no shell).
std::string set_camera_field(CameraSettings& camera, const std::string& name, const std::string& value);
// Fills in the defaults and checks the cameras as a whole (an input each, distinct ids);
// returns an error message, empty on success.
std::string complete_cameras(std::vector<CameraSettings>& cameras);

#endif
