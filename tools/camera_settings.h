// One camera to record, as given on the command line or in a config file, and the rules its
// fields follow.
#ifndef VDZ_TOOLS_CAMERA_SETTINGS_H
#define VDZ_TOOLS_CAMERA_SETTINGS_H

#include <string>
#include <vector>

struct CameraSettings {
    std::string id;
    std::string input;
    std::string prefix;  // empty: recordings/<id>
    int segmentSeconds = 60;
};

constexpr int kMaxSegmentSeconds = 24 * 60 * 60;

// The camera fields by name: "id", "input", "prefix", "segment".
bool is_camera_field(const std::string& name);
// Sets one field from text; returns an error message, empty on success.
std::string set_camera_field(CameraSettings& camera, const std::string& name, const std::string& value);
// Fills in the defaults and checks the cameras as a whole (an input each, distinct ids);
// returns an error message, empty on success.
std::string complete_cameras(std::vector<CameraSettings>& cameras);

#endif
