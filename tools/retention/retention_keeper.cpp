/*
 * Holds a list of closed files per camera and deletes from it when a limit is passed. The lists
 * are filled by rescan() from the folders and by file_closed() from single reports; enforce() and
 * enforce_free_space() ask the planning functions what should go and pass it to remove(), which
 * keeps list and disk in step. tick() must be called regularly, as the periodic checks run only
 * from there. There is no locking, so calls must come from one thread.
 */
#include "retention/retention_keeper.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

#include "output/output_line.h"
#include "retention/prefix_directory.h"
#include "retention/retention.h"

namespace {

constexpr std::chrono::seconds kAgeCheck{60};
// Every second: well before a disk fills up at the rate of any number of cameras.
constexpr std::chrono::seconds kSpaceCheck{1};
// Files that others add to or take from the folders are seen this late at most.
constexpr std::chrono::minutes kRescan{10};

std::string file_name(const std::string& path)
{
    return std::filesystem::path(path).filename().string();
}

}  // namespace

RetentionKeeper::RetentionKeeper(const FreeSpaceFloor& minFree, Deleted deleted)
    : minFree(minFree), deleted(std::move(deleted))
{
    const Clock::time_point now = Clock::now();
    nextAgeCheck = now + kAgeCheck;
    // Due at once, so the first tick already checks the free space.
    nextSpaceCheck = now;
    nextRescan = now + kRescan;
}

void RetentionKeeper::set_cameras(const std::vector<CameraSettings>& settings)
{
    std::map<std::string, Camera> next;
    std::vector<std::string> unread;
    for (const CameraSettings& s : settings) {
        auto found = cameras.find(s.id);
        Camera& camera = next[s.id];
        // With the same prefix the known files, the recording flag and the last reported name
        // carry over, and no folder is read for it.
        if (found != cameras.end() && found->second.settings.prefix == s.prefix) {
            camera = std::move(found->second);
        } else {
            unread.push_back(s.id);
        }
        camera.settings = s;
    }
    // The new map has to be in place before rescan(), which looks the ids up in it. Cameras not
    // moved into it are dropped here, their files left on disk.
    cameras = std::move(next);
    rescan(unread);
    // Runs for carried-over cameras too, since their limits may have changed even where the prefix
    // did not.
    for (auto& entry : cameras) {
        enforce(entry.second);
    }
    enforce_free_space();
}

void RetentionKeeper::set_recording(const std::string& id, bool recording)
{
    const auto found = cameras.find(id);
    if (found != cameras.end()) {
        found->second.recording = recording;
    }
}

std::vector<RecordedFile> RetentionKeeper::files(const std::string& id) const
{
    const auto found = cameras.find(id);
    return found == cameras.end() ? std::vector<RecordedFile>()
                                  : std::vector<RecordedFile>(found->second.closed.begin(), found->second.closed.end());
}

void RetentionKeeper::rescan(const std::vector<std::string>& ids)
{
    if (ids.empty()) {
        return;
    }
    // Every camera of a folder read is refreshed: the folder is read once either way.
    std::set<std::string> folders;
    // If door and yard both record into "cams", a rescan of door alone refreshes yard as well.
    for (const std::string& id : ids) {
        folders.insert(prefix_folder(cameras.at(id).settings.prefix));
    }
    std::map<std::string, std::string> prefixes;
    for (const auto& entry : cameras) {
        if (folders.count(prefix_folder(entry.second.settings.prefix))) {
            prefixes[entry.first] = entry.second.settings.prefix;
        }
    }
    ++listingCount;
    for (auto& listed : list_recorded_files(prefixes)) {
        Camera& camera = cameras.at(listed.first);
        std::vector<RecordedFile>& files = listed.second;
        // A running recording's newest file that it has not reported is the one it writes.
        if (camera.recording && !files.empty() && file_name(files.back().path) != camera.lastReported) {
            // Left out of the list, the file being written can neither be deleted nor counted. If
            // its name is the last one reported it is already closed, and stays.
            files.pop_back();
        }
        // Replaces the list rather than merging, so files that vanished from the folder drop out,
        // down to an empty list.
        camera.closed.assign(files.begin(), files.end());
    }
}

void RetentionKeeper::file_closed(const std::string& id, const std::string& path)
{
    const auto found = cameras.find(id);
    if (found == cameras.end()) {
        return;
    }
    Camera& camera = found->second;
    // Noted before the checks below, so that a later rescan knows this file as closed even if it
    // is turned away here.
    camera.lastReported = file_name(path);
    RecordedFile file;
    struct stat info {};
    if (!parse_recorded_name(camera.lastReported, std::filesystem::path(camera.settings.prefix).filename().string(),
                             file.begun, file.counter) ||
        ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return;
    }
    file.path = path;
    file.bytes = static_cast<uint64_t>(info.st_size);
    file.modified = info.st_mtime;
    // Nearly always the newest; an older one only when names were taken out of order.
    const auto at = std::upper_bound(camera.closed.begin(), camera.closed.end(), file);
    // upper_bound lands behind entries with the same time and counter, so a file that a rescan
    // already listed sits just before this position and is not added twice.
    if (at == camera.closed.begin() || (at - 1)->path != file.path) {
        camera.closed.insert(at, file);
    }
    enforce(camera);
}

void RetentionKeeper::tick()
{
    const Clock::time_point now = Clock::now();
    // The rescan comes first, so that the age and space checks of the same tick work on fresh
    // lists.
    if (now >= nextRescan) {
        nextRescan = now + kRescan;
        std::vector<std::string> all;
        for (const auto& entry : cameras) {
            all.push_back(entry.first);
        }
        rescan(all);
    }
    if (now >= nextAgeCheck) {
        nextAgeCheck = now + kAgeCheck;
        for (auto& entry : cameras) {
            enforce(entry.second);
        }
    }
    if (now >= nextSpaceCheck) {
        nextSpaceCheck = now + kSpaceCheck;
        enforce_free_space();
    }
}

bool RetentionKeeper::remove(Camera& camera, const RecordedFile& file, const std::string& reason)
{
    std::error_code error;
    // Returns false without an error when the file was already gone; that is no failure, but it is
    // not announced as a deletion either.
    const bool removed = std::filesystem::remove(file.path, error);
    if (error) {
        print_line(camera.settings.id, "warning", "cannot delete " + file.path + ": " + error.message());
        // The file stays in the list, so a later check tries it again. The false tells callers to
        // stop their round.
        return false;
    }
    // Gone either way now: deleted here, or by someone else before.
    camera.closed.erase(std::remove_if(camera.closed.begin(), camera.closed.end(),
                                       [&](const RecordedFile& f) { return f.path == file.path; }),
                        camera.closed.end());
    if (removed) {
        deleted(camera.settings.id, file.path);  // off the board before the line says so
        print_line(camera.settings.id, "deleted", file.path + " (" + reason + ")");
    }
    return true;
}

void RetentionKeeper::enforce(Camera& camera)
{
    const Retention& retention = camera.settings.retention;
    if (retention.maxAgeSeconds == 0 && retention.maxBytes == 0) {
        return;
    }
    // A copy, because remove() erases from camera.closed while the plan is carried out.
    const std::vector<RecordedFile> files(camera.closed.begin(), camera.closed.end());
    // The -1 says that no file here is in progress: closed leaves out the one being written, whose
    // size therefore does not count towards maxBytes.
    for (const Deletion& deletion : plan_retention(files, -1, retention, std::time(nullptr))) {
        if (!remove(camera, deletion.file, deletion.reason)) {
            break;  // the folder refuses: try again later rather than print a line a file
        }
    }
}

void RetentionKeeper::enforce_free_space()
{
    if (!minFree.set()) {
        return;
    }
    // One look per folder and one per filesystem; the cameras on it give up their oldest
    // files together, whichever camera made them.
    std::map<std::string, DiskSpace> folders;
    std::map<uint64_t, std::pair<DiskSpace, std::vector<Camera*>>> disks;
    for (auto& entry : cameras) {
        const std::string folder = prefix_folder(entry.second.settings.prefix);
        auto space = folders.find(folder);
        if (space == folders.end()) {
            space = folders.emplace(folder, disk_space(folder)).first;
        }
        // A folder that cannot be measured is skipped, so nothing is deleted on its account.
        if (space->second.ok) {
            // Folders on the same filesystem share a device number and land in one group, so its
            // shortfall is made up once and not once per folder.
            auto& disk = disks[space->second.device];
            disk.first = space->second;
            disk.second.push_back(&entry.second);
        }
    }
    for (auto& entry : disks) {
        const uint64_t below = bytes_below_floor(entry.second.first, minFree);
        if (below == 0) {
            continue;
        }
        std::vector<RecordedFile> closed;
        // The plan mixes files of several cameras; this map leads from a path back to the camera
        // whose list and name remove() needs.
        std::map<std::string, Camera*> owner;
        for (Camera* camera : entry.second.second) {
            for (const RecordedFile& file : camera->closed) {
                owner[file.path] = camera;
                closed.push_back(file);
            }
        }
        // The shortfall was measured once for this round. If the files chosen free less than
        // expected, the next space check measures again and takes more.
        const std::vector<RecordedFile> plan = plan_free_space(closed, below);
        for (const RecordedFile& file : plan) {
            if (!remove(*owner[file.path], file, "free space below --min-free " + minFree.text())) {
                // Ends the round for this filesystem only; the others still get theirs.
                break;
            }
        }
        const Clock::time_point now = Clock::now();
        // An empty plan while space is short means these cameras have no closed files. The check
        // runs every second, so the warning is held to one a minute, shared by all filesystems.
        if (plan.empty() && now >= nextSpaceWarning) {
            nextSpaceWarning = now + std::chrono::minutes(1);
            print_line("-", "warning",
                       "free space below --min-free " + minFree.text() + " and no closed file left to delete");
        }
    }
}
