// What the status page, /api/cameras and /metrics show: each camera's state, counters and
// recent files. Written by the supervisor on the main thread, read by the HTTP threads.
#ifndef VDZ_TOOLS_STATUS_STATUS_BOARD_H
#define VDZ_TOOLS_STATUS_STATUS_BOARD_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/camera_settings.h"
#include "retention/file_facts.h"
#include "retention/recorded_files.h"

struct TimelineFile {
    std::string name;  // in the camera's folder
    double start = 0;  // unix time
    double seconds = 0;
    uint64_t bytes = 0;
    bool playable = true;
};

struct CameraStatus {
    std::string id, input, prefix;  // input with its password masked
    int segmentSeconds = 0;
    // connecting (started, no file yet), recording, waiting (for a restart), stopping, stopped
    std::string state = "starting";
    double since = 0;                // unix time of the last change of state
    // The last failure: why in plain words ("refused", "401 unauthorized"), the line that
    // said so, and when; empty before the first.
    std::string error, errorDetail;
    double errorAt = 0;
    double nextRetry = 0;  // unix time of the next start while waiting; 0 otherwise
    bool probing = false;  // while waiting: asked every second whether it answers again
    Retention retention;
    double reportLatency = -1;  // seconds from the last file's last write to its report
    uint64_t files = 0, bytes = 0, unplayable = 0, deleted = 0, failures = 0;
    // Packets the library reported lost: dropped (writing fell behind, or a stop cut it
    // short) and refused by the muxer.
    uint64_t packetsDropped = 0, packetsRefused = 0;
    unsigned restarts = 0;
    double seconds = 0;
    double lastFileEnd = 0;            // unix time; 0: none yet
    std::deque<TimelineFile> recent;  // oldest first
    bool recentCut = false;           // in a snapshot: older files of the window left out
};

class StatusBoard {
public:
    // Files older than this drop off the timeline.
    static constexpr double kTimelineSeconds = 48 * 3600;

    // Adds the camera, or updates its settings; a new camera's timeline (or one with another
    // prefix) begins with the closed files already in its folder.
    void set_camera(const CameraSettings& settings, const std::vector<RecordedFile>& existing);
    void remove_camera(const std::string& id);
    void set_state(const std::string& id, const std::string& state);
    void set_error(const std::string& id, const std::string& error, const std::string& detail, double at);
    // probing: the camera is asked whether it answers, and restarted as soon as it does.
    void set_next_retry(const std::string& id, double at, bool probing);
    void add_file(const std::string& id, const std::string& path, const FileFacts& facts);
    void add_restart(const std::string& id);
    // A recording that ended without being asked to.
    void add_failure(const std::string& id);
    void file_deleted(const std::string& id, const std::string& path);
    // A "dropped" or "refused" report of the library; its detail begins with the count.
    void add_loss(const std::string& id, const std::string& status, const std::string& detail);

    // Every camera, with the recent files that end at or after timelineSince, at most the
    // newest mostTimelineFiles of them.
    std::vector<CameraStatus> snapshot(double timelineSince = 0, size_t mostTimelineFiles = SIZE_MAX) const;
    size_t camera_count() const;
    // The path of a camera's file by its name, when the name is one of that camera's
    // (<prefix>_<digits>[_<n>].mp4); empty otherwise.
    std::string file_path(const std::string& id, const std::string& name) const;

private:
    static void trim(CameraStatus& camera, double now);

    mutable std::mutex mutex;
    std::map<std::string, CameraStatus> cameras;
};

double unix_now();

#endif
