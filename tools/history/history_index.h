// The history of every camera, for the status page: each camera's files as they are on disk
// (read with the retention keeper's listing at start and reload, then kept up as files close
// and are deleted), its file in progress, and why it has gaps. Cameras removed from the config
// stay while files of theirs remain. Written by the supervisor's thread, read by the HTTP
// server's.
#ifndef VDZ_TOOLS_HISTORY_HISTORY_INDEX_H
#define VDZ_TOOLS_HISTORY_HISTORY_INDEX_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "history/camera_files.h"
#include "history/gap_causes.h"
#include "history/history_view.h"
#include "retention/file_facts.h"
#include "retention/recorded_files.h"

// The file a camera is writing: found on disk, not reported yet.
struct FileInProgress {
    int64_t begun = -1;  // -1: none
    unsigned counter = 0;
    uint64_t bytes = 0;
    bool found() const { return begun >= 0; }
};

// What the disk holds of a camera.
struct CameraOnDisk {
    std::string id, prefix;
    bool configured = true;
    size_t files = 0;
    uint64_t bytes = 0;
    double oldest = 0, newest = 0;  // the first file's start, the last one's end; 0 with none
    uint64_t bytesLastDay = 0;      // of the files begun in the last 24 h
    double coveredLastDay = 0;      // how much of the last 24 h those files could have filled
    std::string currentName;        // the file in progress, empty when none
    double currentStart = 0;
    uint64_t currentBytes = 0;
};

// A file to play, with the time of its first frame.
struct PlayableFile {
    std::string name;
    double start = 0, seconds = 0;
    uint64_t bytes = 0;
    bool playable = true;
    bool inProgress = false;
};

class HistoryIndex {
public:
    explicit HistoryIndex(double runStart) : runStart(runStart) {}

    // A configured camera and its closed files as listed from disk (again after a rescan).
    void set_camera(const std::string& id, const std::string& prefix, const std::vector<RecordedFile>& onDisk);
    // No longer in the config: kept, with its files, until none is left.
    void unconfigure(const std::string& id);
    // The files of removed cameras, listed again; a camera with none left is forgotten.
    void relist_removed();
    void file_closed(const std::string& id, const std::string& path, const FileFacts& facts);
    void file_deleted(const std::string& id, const std::string& path);
    void set_in_progress(const std::string& id, const FileInProgress& file);
    void down(const std::string& id, double at, const std::string& cause);
    void up(const std::string& id, double at);
    void dropped(const std::string& id, double at, double seconds);

    // False when the camera is unknown.
    bool view(const std::string& id, double from, double to, int width, double now, HistoryView& out) const;
    // Up to count files from the one that holds t (or the next after it), the file in
    // progress last.
    std::vector<PlayableFile> files_from(const std::string& id, double t, size_t count) const;
    std::vector<CameraOnDisk> on_disk(double now) const;
    // The path of a removed camera's file by its name; empty when it is none of its files.
    std::string removed_file_path(const std::string& id, const std::string& name) const;

private:
    struct Camera {
        explicit Camera(double runStart) : causes(runStart) {}
        std::string prefix, base;
        bool configured = true;
        CameraFiles files;
        GapCauses causes;
        FileInProgress current;
    };
    Camera* find(const std::string& id);
    // The camera whose file path is, and the time and counter of its name; null when none.
    Camera* find_file(const std::string& id, const std::string& path, int64_t& begun, unsigned& counter);

    double runStart;
    mutable std::mutex mutex;
    std::map<std::string, Camera> cameras;
};

#endif
