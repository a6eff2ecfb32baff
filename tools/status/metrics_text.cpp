/*
 * Turns one StatusFacts into the text of a scrape. metrics_text fills a local registry: plain
 * gauges and counters first, from tables that pair a name and help text with a function reading
 * the value, then add_state_metrics for what the board knows and add_disk_metrics for what the
 * disks hold. Serializing comes last, because only what is registered by then appears in the text.
 * A value that does not apply gets no series, so a reader can tell "unknown" from a true 0.
 */
#include "status/metrics_text.h"

#include <algorithm>
#include <functional>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

// A registry made afresh at every scrape from the board: the board keeps the counts, and a
// camera removed by a reload simply is no longer there.
namespace {

// The values of the state label, compared by content with CameraStatus::state. A camera in a state
// not listed here, such as the "starting" it begins with, gets 0 in all five series.
constexpr const char* kStates[] = {"connecting", "recording", "waiting", "stopping", "stopped"};

// What the disk holds of each camera, removed ones included, and of each disk.
void add_disk_metrics(prometheus::Registry& registry, const StatusFacts& facts)
{
    using Value = std::function<double(const CameraOnDisk&)>;
    // Each row becomes one gauge family with a series per camera, so a new per-camera disk figure
    // needs only a new row. std::function gives the different lambdas one type, which is what lets
    // them sit in one array.
    const struct {
        const char* name;
        const char* help;
        Value value;
        bool withFiles;  // only for a camera with files
    } perCamera[] = {
        {"vdz_camera_disk_files", "Files of the camera on disk, removed cameras' too",
         [](const CameraOnDisk& c) { return static_cast<double>(c.files); }, false},
        {"vdz_camera_disk_bytes", "Bytes of the camera's files on disk, the file in progress included",
         [](const CameraOnDisk& c) { return static_cast<double>(c.bytes + c.currentBytes); }, false},
        {"vdz_camera_oldest_file_timestamp_seconds", "Unix time the oldest file on disk began",
         [](const CameraOnDisk& c) { return c.oldest; }, true},
        {"vdz_camera_newest_file_timestamp_seconds", "Unix time the newest closed file on disk ended",
         [](const CameraOnDisk& c) { return c.newest; }, true},
    };
    for (const auto& metric : perCamera) {
        auto& family = prometheus::BuildGauge().Name(metric.name).Help(metric.help).Register(registry);
        for (const auto& entry : facts.onDisk) {
            // A count or size of 0 is a true answer and is written, but a time without a file to
            // take it from is not. A camera with files 0 and a first file of 500 bytes in progress
            // shows 0 files and 500 bytes, and no oldest or newest time.
            if (!metric.withFiles || entry.second.files > 0) {
                family.Add({{"camera", entry.first}}).Set(metric.value(entry.second));
            }
        }
    }
    // Differs from the gap below while a file is being written: this one goes on growing until
    // that file is closed, whereas the gap stays 0.
    auto& sinceLast = prometheus::BuildGauge()
                          .Name("vdz_camera_seconds_since_last_file")
                          .Help("Seconds since the newest closed file ended")
                          .Register(registry);
    auto& gap = prometheus::BuildGauge()
                    .Name("vdz_camera_gap_seconds")
                    .Help("Seconds without recording up to now: 0 while a file is being written")
                    .Register(registry);
    for (const auto& entry : facts.onDisk) {
        const CameraOnDisk& camera = entry.second;
        if (camera.files > 0) {
            // Held at 0 when newest lies after now, as it can when clocks or file times disagree:
            // now 1000 and newest 940 give 60, newest 1005 gives 0 and not -5.
            sinceLast.Add({{"camera", entry.first}}).Set(std::max(0.0, facts.now - camera.newest));
        }
        // A file in progress is enough for a gap of 0, even before the first one is closed. With
        // neither a closed file nor one in progress there is no moment to count from, so the
        // series is left out.
        if (camera.files > 0 || !camera.currentName.empty()) {
            // With now 1000 and newest 940, the gap is 60 when currentName is empty and 0 when it
            // is not.
            gap.Add({{"camera", entry.first}})
                .Set(camera.currentName.empty() ? std::max(0.0, facts.now - camera.newest) : 0.0);
        }
    }
    using DiskValue = std::function<double(const DiskUse&)>;
    // These rows carry no condition: each disk in facts.disks gets all four series, a rate of 0
    // included.
    const struct {
        const char* name;
        const char* help;
        DiskValue value;
    } perDisk[] = {
        {"vdz_disk_size_bytes", "Size of a recording filesystem", [](const DiskUse& d) { return static_cast<double>(d.size); }},
        {"vdz_disk_free_bytes", "Bytes free for the command on it", [](const DiskUse& d) { return static_cast<double>(d.free); }},
        {"vdz_disk_recordings_bytes", "Bytes of the cameras' files on it",
         [](const DiskUse& d) { return static_cast<double>(d.recordings); }},
        {"vdz_disk_write_rate_bytes_per_second", "The cameras' bytes a second on it over the last day",
         [](const DiskUse& d) { return d.bytesPerSecond; }},
    };
    for (const auto& metric : perDisk) {
        auto& family = prometheus::BuildGauge().Name(metric.name).Help(metric.help).Register(registry);
        for (const DiskUse& disk : facts.disks) {
            // The path is the folder that stands for the whole filesystem, so cameras sharing a
            // disk share one series here instead of repeating its size and free space.
            family.Add({{"path", disk.path}}).Set(metric.value(disk));
        }
    }
    auto& fullIn = prometheus::BuildGauge()
                       .Name("vdz_disk_full_in_seconds")
                       .Help("Seconds until the filesystem is full at the last day's rate (absent when nothing is written)")
                       .Register(registry);
    for (const DiskUse& disk : facts.disks) {
        // -1 marks a disk without a write rate, while 0 is a real value, a disk with nothing free
        // that is still being written to. Hence the test is >= 0 and not > 0.
        if (disk.fullInSeconds >= 0) {
            fullIn.Add({{"path", disk.path}}).Set(disk.fullInSeconds);
        }
    }
}

// Why each camera is in its state: one state series set to 1, the last error as an info
// series (its reason a label; the line itself is on the page), and the times around it.
void add_state_metrics(prometheus::Registry& registry, const std::vector<CameraStatus>& cameras)
{
    // The families are registered once, ahead of the loop, and each camera then adds its own
    // series to them, told apart by the camera label.
    auto& state = prometheus::BuildGauge()
                      .Name("vdz_camera_state")
                      .Help("1 for the state the camera is in, 0 for the others")
                      .Register(registry);
    auto& error = prometheus::BuildGauge()
                      .Name("vdz_camera_last_error_info")
                      .Help("The camera's last failure, its reason in plain words")
                      .Register(registry);
    auto& errorAt = prometheus::BuildGauge()
                        .Name("vdz_camera_last_error_timestamp_seconds")
                        .Help("Unix time of the camera's last failure")
                        .Register(registry);
    auto& retry = prometheus::BuildGauge()
                      .Name("vdz_camera_next_retry_timestamp_seconds")
                      .Help("Unix time of the next start of a camera waiting for one")
                      .Register(registry);
    auto& latency = prometheus::BuildGauge()
                        .Name("vdz_camera_report_latency_seconds")
                        .Help("Seconds from the last file's last write to its report")
                        .Register(registry);
    auto& maxAge = prometheus::BuildGauge()
                       .Name("vdz_camera_retention_max_age_seconds")
                       .Help("The camera's retention by age; absent without one")
                       .Register(registry);
    auto& maxSize = prometheus::BuildGauge()
                        .Name("vdz_camera_retention_max_bytes")
                        .Help("The camera's retention by size; absent without one")
                        .Register(registry);
    for (const CameraStatus& camera : cameras) {
        // All the states are written, not just the current one, so that the series for a state
        // left behind reads 0 instead of vanishing. A waiting camera gives 1 for "waiting" and 0
        // for the other four.
        for (const char* name : kStates) {
            state.Add({{"camera", camera.id}, {"state", name}}).Set(camera.state == name ? 1.0 : 0.0);
        }
        // The reason goes in a label because a gauge holds only a number, so the 1 itself carries
        // no information. StatusBoard::set_state leaves the error alone, so both series can still
        // be there once the camera records again.
        if (!camera.error.empty()) {
            error.Add({{"camera", camera.id}, {"reason", camera.error}}).Set(1);
            errorAt.Add({{"camera", camera.id}}).Set(camera.errorAt);
        }
        // 0 means that no start is pending. Written out, it would read as a retry due in 1970.
        if (camera.nextRetry > 0) {
            retry.Add({{"camera", camera.id}}).Set(camera.nextRetry);
        }
        // Unset is -1 here, since 0 is a latency that StatusBoard::add_file can really store. That
        // is why this test lets 0 through while those for retry and retention do not.
        if (camera.reportLatency >= 0) {
            latency.Add({{"camera", camera.id}}).Set(camera.reportLatency);
        }
        // A limit of 0 stands for no limit. As a series it would look like a camera allowed to
        // keep nothing, so it is left out, here and for the size below.
        if (camera.retention.maxAgeSeconds > 0) {
            maxAge.Add({{"camera", camera.id}}).Set(static_cast<double>(camera.retention.maxAgeSeconds));
        }
        if (camera.retention.maxBytes > 0) {
            maxSize.Add({{"camera", camera.id}}).Set(static_cast<double>(camera.retention.maxBytes));
        }
    }
}

}  // namespace

std::string metrics_text(const StatusFacts& facts)
{
    const std::vector<CameraStatus>& cameras = facts.cameras;
    using Value = std::function<double(const CameraStatus&)>;
    // One unnamed struct serves both arrays, so the rows have the same shape and the array chosen
    // decides the metric type. Totals that only grow belong in counters; a value that can fall,
    // such as vdz_camera_up, must be a gauge.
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
    // Add({}) makes a single series without labels. It is written even with no cameras, so an
    // empty configuration shows as 0.
    prometheus::BuildGauge()
        .Name("vdz_cameras")
        .Help("Cameras in the configuration")
        .Register(registry)
        .Add({})
        .Set(static_cast<double>(cameras.size()));
    for (const auto& metric : gauges) {
        auto& family = prometheus::BuildGauge().Name(metric.name).Help(metric.help).Register(registry);
        // These loops run over the board's cameras only. An id that remains just in facts.onDisk
        // gets its disk series from add_disk_metrics and none here.
        for (const CameraStatus& camera : cameras) {
            family.Add({{"camera", camera.id}}).Set(metric.value(camera));
        }
    }
    for (const auto& metric : counters) {
        auto& family = prometheus::BuildCounter().Name(metric.name).Help(metric.help).Register(registry);
        for (const CameraStatus& camera : cameras) {
            // The counter has just been created at 0, so one increment by the board's total makes
            // it equal that total: 0 + 37 = 37. In a registry kept between scrapes the same line
            // would give 74 the second time.
            family.Add({{"camera", camera.id}}).Increment(metric.value(camera));
        }
    }
    add_state_metrics(registry, cameras);
    add_disk_metrics(registry, facts);
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, registry.Collect());
    return out.str();
}
