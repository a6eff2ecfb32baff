/*
 * Holds each camera's status and timeline in a map by id, with one mutex around every access to
 * it. Only set_camera creates an entry; the other writers ignore an unknown id, so a late report
 * cannot bring back a removed camera. Readers get copies from snapshot and can format them without
 * holding the lock. Each timeline is kept oldest first, which trim and snapshot depend on to stop
 * early.
 */
#include "status/status_board.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "output/url_mask.h"

namespace fs = std::filesystem;

// Wall-clock seconds with their fraction. The clock can be set back, so the difference of two such
// times may be negative.
double unix_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void StatusBoard::set_camera(const CameraSettings& settings, const std::vector<RecordedFile>& existing)
{
    std::lock_guard<std::mutex> lock(mutex);
    CameraStatus& camera = cameras[settings.id];
    // An empty id means that operator[] has just made the entry. This must be worked out before id
    // and prefix are overwritten below. A changed prefix restarts the timeline but leaves the
    // counters as they were.
    const bool fresh = camera.id.empty() || camera.prefix != settings.prefix;
    camera.id = settings.id;
    // Masked before it is stored, so the snapshots never see the input as configured.
    camera.input = mask_url_passwords(settings.input);
    camera.prefix = settings.prefix;
    camera.segmentSeconds = settings.segmentSeconds;
    camera.retention = settings.retention;
    if (fresh) {
        camera.since = unix_now();
        camera.recent.clear();
        const double since = unix_now() - kTimelineSeconds;
        for (const RecordedFile& file : existing) {
            // Judged by the last write, so a file begun before the 48 hours but ended within them
            // is kept. The files are appended in the order given, which therefore has to be oldest
            // first.
            if (static_cast<double>(file.modified) < since) {
                continue;
            }
            // Closed before this run: the name says when it began, the last write when it ended.
            TimelineFile entry;
            entry.name = fs::path(file.path).filename().string();
            entry.start = static_cast<double>(file.begun);
            entry.seconds = std::max(0.0, static_cast<double>(file.modified - file.begun));
            entry.bytes = file.bytes;
            camera.recent.push_back(entry);
        }
        trim(camera, unix_now());
    }
}

void StatusBoard::remove_camera(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex);
    cameras.erase(id);
}

void StatusBoard::set_state(const std::string& id, const std::string& state)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = cameras.find(id);
    // Setting the same state again does not move since, which keeps telling how long the camera
    // has been in it.
    if (found != cameras.end() && found->second.state != state) {
        found->second.state = state;
        found->second.since = unix_now();
    }
}

void StatusBoard::set_error(const std::string& id, const std::string& error, const std::string& detail, double at)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = cameras.find(id);
    if (found != cameras.end()) {
        found->second.error = error;
        // The detail is a logged line and may quote the camera's URL, password included.
        found->second.errorDetail = mask_url_passwords(detail);
        found->second.errorAt = at;
    }
}

void StatusBoard::set_next_retry(const std::string& id, double at, bool probing)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = cameras.find(id);
    if (found != cameras.end()) {
        found->second.nextRetry = at;
        found->second.probing = probing;
    }
}

void StatusBoard::add_file(const std::string& id, const std::string& path, const FileFacts& facts)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = cameras.find(id);
    if (found == cameras.end()) {
        return;
    }
    CameraStatus& camera = found->second;
    const double now = unix_now();
    ++camera.files;
    camera.bytes += facts.bytes;
    camera.seconds += facts.seconds;
    camera.unplayable += facts.playable ? 0 : 1;
    // The time of the report, not of the file's last write; the distance between the two is the
    // latency below.
    camera.lastFileEnd = now;
    struct stat info {};
    // If the file can no longer be examined, the previous latency stays.
    if (::stat(path.c_str(), &info) == 0) {
        const double written = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
        // A last write at 100.25 reported at 100.75 gives 0.5; a write time ahead of the clock
        // gives 0, since a negative value would read as not measured.
        camera.reportLatency = std::max(0.0, now - written);
    }
    TimelineFile entry;
    entry.name = fs::path(path).filename().string();
    // Drawn back from its close: the name's time is when the file was made, and a first file
    // holds the frames read while the stream was probed, from before that.
    entry.start = now - facts.seconds;
    entry.seconds = facts.seconds;
    entry.bytes = facts.bytes;
    entry.playable = facts.playable;
    camera.recent.push_back(entry);
    trim(camera, now);
}

void StatusBoard::add_restart(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = cameras.find(id);
    if (found != cameras.end()) {
        ++found->second.restarts;
    }
}

void StatusBoard::add_failure(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = cameras.find(id);
    if (found != cameras.end()) {
        ++found->second.failures;
    }
}

void StatusBoard::file_deleted(const std::string& id, const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = cameras.find(id);
    if (found == cameras.end()) {
        return;
    }
    // Counted even when the file has already left the timeline. The timeline holds bare names, so
    // the folder is taken off the path before comparing.
    ++found->second.deleted;
    const std::string name = fs::path(path).filename().string();
    auto& recent = found->second.recent;
    recent.erase(std::remove_if(recent.begin(), recent.end(), [&](const TimelineFile& f) { return f.name == name; }),
                 recent.end());
}

void StatusBoard::add_loss(const std::string& id, const std::string& status, const std::string& detail)
{
    // Reads the leading digits and stops at the first other character: "12 packets" gives 12, and
    // a detail that does not begin with a number gives 0, which adds nothing.
    const uint64_t packets = std::strtoull(detail.c_str(), nullptr, 10);
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = cameras.find(id);
    if (found == cameras.end()) {
        return;
    }
    if (status == "dropped") {
        found->second.packetsDropped += packets;
    } else if (status == "refused") {
        found->second.packetsRefused += packets;
    }
}

std::vector<CameraStatus> StatusBoard::snapshot(double timelineSince, size_t mostTimelineFiles) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<CameraStatus> out;
    for (const auto& entry : cameras) {
        const CameraStatus& camera = entry.second;
        // Copied without its files, then the files wanted, newest first back to the window's start.
        CameraStatus copy = camera;
        copy.recent.clear();
        for (auto file = camera.recent.rbegin(); file != camera.recent.rend(); ++file) {
            // Going back from the newest, the first file that ended too early ends the search.
            // With timelineSince 1000, a file begun at 940 lasting 60 seconds is kept, and one
            // begun at 930 stops the loop.
            if (file->start + file->seconds < timelineSince) {
                break;
            }
            // Tested only once a further file has proved to be in the window, so recentCut means
            // that something was really left out: with a limit of 2, two files leave it false and
            // a third sets it.
            if (copy.recent.size() == mostTimelineFiles) {
                copy.recentCut = true;
                break;
            }
            // Added at the front because the walk goes backwards, which leaves the copy oldest
            // first too.
            copy.recent.push_front(*file);
        }
        out.push_back(std::move(copy));
    }
    return out;
}

size_t StatusBoard::camera_count() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return cameras.size();
}

std::string StatusBoard::file_path(const std::string& id, const std::string& name) const
{
    std::string prefix;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = cameras.find(id);
        if (found == cameras.end()) {
            return {};
        }
        // Copied out so that the name is parsed without holding up the other threads.
        prefix = found->second.prefix;
    }
    const fs::path full(prefix);
    int64_t begun = 0;
    unsigned counter = 0;
    // The name is checked against the pattern, so it holds no '/' and no "..".
    if (name.find('/') != std::string::npos || !parse_recorded_name(name, full.filename().string(), begun, counter)) {
        return {};
    }
    // With prefix "/v/cam1" the name must start from "cam1" and the result lies in "/v"; a prefix
    // without a folder gives the bare name. Whether the file exists is not checked here.
    return (full.has_parent_path() ? full.parent_path() / name : fs::path(name)).string();
}

// Takes no lock itself: the caller must hold the mutex.
void StatusBoard::trim(CameraStatus& camera, double now)
{
    constexpr size_t kMostFiles = 50000;
    // Drops from the old end only, by a file's end and not its start. 48 hours are 172800 seconds,
    // so the count limit comes first only for files shorter than about 3.5 seconds.
    while (!camera.recent.empty() &&
           (camera.recent.size() > kMostFiles ||
            camera.recent.front().start + camera.recent.front().seconds < now - kTimelineSeconds)) {
        camera.recent.pop_front();
    }
}
