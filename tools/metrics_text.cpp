/*
 * Writes the cameras' states in the Prometheus text format: first the number of cameras, then for
 * each entry of a table its HELP and TYPE lines and one sample per camera. The table pairs a name
 * with a function that reads the value from a CameraStatus, so a new metric read from there needs
 * only a new entry. Nothing is kept between calls.
 */
#include "metrics_text.h"

#include <cstdio>
#include <functional>

namespace {

// Label values escape backslash, double quote and line feed.
std::string label(const std::string& value)
{
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string number(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

std::string metrics_text(const std::vector<CameraStatus>& cameras)
{
    // Names and help texts go out unescaped, so they must hold no line feed or backslash. Counts
    // become doubles, exact up to 2^53.
    const struct {
        const char* name;
        const char* type;
        const char* help;
        std::function<double(const CameraStatus&)> value;
    } metrics[] = {
        {"vdz_camera_up", "gauge", "1 while the camera's recording runs, else 0",
         [](const CameraStatus& c) { return c.state == "recording" ? 1.0 : 0.0; }},
        {"vdz_camera_files_total", "counter", "Files closed and reported",
         [](const CameraStatus& c) { return static_cast<double>(c.files); }},
        {"vdz_camera_unplayable_files_total", "counter", "Closed files that did not open as video",
         [](const CameraStatus& c) { return static_cast<double>(c.unplayable); }},
        {"vdz_camera_bytes_total", "counter", "Bytes in the closed files",
         [](const CameraStatus& c) { return static_cast<double>(c.bytes); }},
        {"vdz_camera_recorded_seconds_total", "counter", "Seconds of video in the closed files",
         [](const CameraStatus& c) { return c.seconds; }},
        {"vdz_camera_restarts_total", "counter", "Restarts after the recording ended on its own",
         [](const CameraStatus& c) { return static_cast<double>(c.restarts); }},
        {"vdz_camera_failures_total", "counter",
         "Recordings that ended without being asked to (camera refused or gone, output not writable)",
         [](const CameraStatus& c) { return static_cast<double>(c.failures); }},
        {"vdz_camera_files_deleted_total", "counter", "Files deleted by retention or the free-space floor",
         [](const CameraStatus& c) { return static_cast<double>(c.deleted); }},
        {"vdz_camera_last_file_end_timestamp_seconds", "gauge", "Unix time the last file was closed; 0 before the first",
         [](const CameraStatus& c) { return c.lastFileEnd; }},
    };
    std::string out = "# HELP vdz_cameras Cameras in the configuration\n# TYPE vdz_cameras gauge\nvdz_cameras " +
                      std::to_string(cameras.size()) + "\n";
    // Metric outside, camera inside: the format wants all samples of a metric together under its
    // HELP and TYPE. With no camera these two lines are still written.
    for (const auto& metric : metrics) {
        out += std::string("# HELP ") + metric.name + " " + metric.help + "\n";
        out += std::string("# TYPE ") + metric.name + " " + metric.type + "\n";
        for (const CameraStatus& camera : cameras) {
            out += std::string(metric.name) + "{camera=\"" + label(camera.id) + "\"} " + number(metric.value(camera)) +
                   "\n";
        }
    }
    return out;
}
