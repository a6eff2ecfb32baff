// Keeps each camera's closed files within its retention and every recording disk above
// --min-free: knows the cameras' files (one read of each folder at start, at a reload and
// every ten minutes; between, the files the cameras report), deletes, and prints one line a
// deletion. Runs on the supervisor's thread.
#ifndef VDZ_TOOLS_RETENTION_RETENTION_KEEPER_H
#define VDZ_TOOLS_RETENTION_RETENTION_KEEPER_H

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/camera_settings.h"
#include "retention/disk_space.h"
#include "retention/recorded_files.h"

class RetentionKeeper {
public:
    using Deleted = std::function<void(const std::string& id, const std::string& path)>;

    RetentionKeeper(const FreeSpaceFloor& minFree, Deleted deleted);

    // The cameras as they are now: new ones and ones with another prefix have their folders
    // read; the files of gone ones are forgotten (never deleted).
    void set_cameras(const std::vector<CameraSettings>& cameras);
    // A camera's recording runs (its newest unreported file is being written) or not.
    void set_recording(const std::string& id, bool recording);
    // The closed files of a camera, oldest first, as known now (for the status page).
    std::vector<RecordedFile> files(const std::string& id) const;

    // How many times folders were read so far: when it changes, files() may have changed.
    unsigned listings() const { return listingCount; }

    // A reported file: now closed, and the camera's retention applies.
    void file_closed(const std::string& id, const std::string& path);
    // Ages every minute, the free space every second, the folders again every ten minutes.
    void tick();

private:
    using Clock = std::chrono::steady_clock;
    struct Camera {
        CameraSettings settings;
        std::deque<RecordedFile> closed;  // oldest first
        bool recording = false;
        std::string lastReported;  // file name
    };

    void rescan(const std::vector<std::string>& ids);
    void enforce(Camera& camera);
    void enforce_free_space();
    bool remove(Camera& camera, const RecordedFile& file, const std::string& reason);

    FreeSpaceFloor minFree;
    Deleted deleted;
    std::map<std::string, Camera> cameras;
    unsigned listingCount = 0;
    Clock::time_point nextAgeCheck, nextSpaceCheck, nextRescan, nextSpaceWarning;
};

#endif
