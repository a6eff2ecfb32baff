#include "status/metrics_text.h"

#include <functional>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

// A registry made afresh at every scrape from the board: the board keeps the counts, and a
// camera removed by a reload simply is no longer there.
std::string metrics_text(const std::vector<CameraStatus>& cameras)
{
    using Value = std::function<double(const CameraStatus&)>;
    const struct {
        const char* name;
        const char* help;
        Value value;
    } gauges[] = {
        {"vdz_camera_up", "1 while the camera's recording runs, else 0",
         [](const CameraStatus& c) { return c.state == "recording" ? 1.0 : 0.0; }},
        {"vdz_camera_last_file_end_timestamp_seconds", "Unix time the last file was closed; 0 before the first",
         [](const CameraStatus& c) { return c.lastFileEnd; }},
    },
      counters[] = {
        {"vdz_camera_files_total", "Files closed and reported",
         [](const CameraStatus& c) { return static_cast<double>(c.files); }},
        {"vdz_camera_unplayable_files_total", "Closed files that did not open as video",
         [](const CameraStatus& c) { return static_cast<double>(c.unplayable); }},
        {"vdz_camera_bytes_total", "Bytes in the closed files",
         [](const CameraStatus& c) { return static_cast<double>(c.bytes); }},
        {"vdz_camera_recorded_seconds_total", "Seconds of video in the closed files",
         [](const CameraStatus& c) { return c.seconds; }},
        {"vdz_camera_restarts_total", "Restarts after the recording ended on its own",
         [](const CameraStatus& c) { return static_cast<double>(c.restarts); }},
        {"vdz_camera_failures_total",
         "Recordings that ended without being asked to (camera refused or gone, output not writable)",
         [](const CameraStatus& c) { return static_cast<double>(c.failures); }},
        {"vdz_camera_files_deleted_total", "Files deleted by retention or the free-space floor",
         [](const CameraStatus& c) { return static_cast<double>(c.deleted); }},
        {"vdz_camera_packets_dropped_total",
         "Packets dropped unwritten: writing fell behind the camera, or a stop cut the writing short",
         [](const CameraStatus& c) { return static_cast<double>(c.packetsDropped); }},
        {"vdz_camera_packets_refused_total", "Packets the muxer refused (invalid timestamps)",
         [](const CameraStatus& c) { return static_cast<double>(c.packetsRefused); }},
    };
    prometheus::Registry registry;
    prometheus::BuildGauge()
        .Name("vdz_cameras")
        .Help("Cameras in the configuration")
        .Register(registry)
        .Add({})
        .Set(static_cast<double>(cameras.size()));
    for (const auto& metric : gauges) {
        auto& family = prometheus::BuildGauge().Name(metric.name).Help(metric.help).Register(registry);
        for (const CameraStatus& camera : cameras) {
            family.Add({{"camera", camera.id}}).Set(metric.value(camera));
        }
    }
    for (const auto& metric : counters) {
        auto& family = prometheus::BuildCounter().Name(metric.name).Help(metric.help).Register(registry);
        for (const CameraStatus& camera : cameras) {
            family.Add({{"camera", camera.id}}).Increment(metric.value(camera));
        }
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, registry.Collect());
    return out.str();
}
