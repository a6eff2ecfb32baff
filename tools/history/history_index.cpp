/*
 * Keeps an in-memory record of each camera under its id and answers queries from it under one
 * mutex, so a reader sees a camera's files, file in progress and gap causes as of a single moment.
 * set_camera creates the record; the other updates look it up and do nothing for an unknown id, so
 * it has to come first. Slow disk work is done before the mutex is taken. Files listed from disk
 * get an estimated length, while those reported on closing get the measured one.
 */
#include "history/history_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The length is an estimate in whole seconds: begun 1000 and last written 1060 gives 60, and a
// last write at 990, as after a clock step, gives 0.
IndexedFile indexed(const RecordedFile& file)
{
    IndexedFile out;
    out.begun = file.begun;
    // Capped because the index keeps 16 bits: 65536 would otherwise wrap to 0 and pass for another
    // file's counter.
    out.counter = static_cast<uint16_t>(std::min(file.counter, 65535u));
    out.bytes = file.bytes;
    // Closed before: the name says when it began, the last write when it ended.
    out.seconds = static_cast<float>(std::max<int64_t>(0, static_cast<int64_t>(file.modified) - file.begun));
    return out;
}

// The last component of the prefix, which file names are parsed against and rebuilt from:
// "/rec/cam1-" gives "cam1-".
std::string base_of(const std::string& prefix)
{
    return fs::path(prefix).filename().string();
}

}  // namespace

// The caller must hold the mutex, and the pointer is good only until that camera is erased.
HistoryIndex::Camera* HistoryIndex::find(const std::string& id)
{
    const auto found = cameras.find(id);
    return found == cameras.end() ? nullptr : &found->second;
}

// Only the last component of path is compared with the camera's base, not its directory. begun and
// counter are to be used only when the result is not null. The caller must hold the mutex.
HistoryIndex::Camera* HistoryIndex::find_file(const std::string& id, const std::string& path, int64_t& begun,
                                              unsigned& counter)
{
    Camera* camera = find(id);
    return camera && parse_recorded_name(fs::path(path).filename().string(), camera->base, begun, counter) ? camera
                                                                                                          : nullptr;
}

void HistoryIndex::set_camera(const std::string& id, const std::string& prefix, const std::vector<RecordedFile>& onDisk)
{
    std::vector<IndexedFile> listed;
    listed.reserve(onDisk.size());
    for (const RecordedFile& file : onDisk) {
        listed.push_back(indexed(file));
    }
    std::lock_guard<std::mutex> lock(mutex);
    // emplace leaves an existing camera as it is, so its gap causes outlive a rescan.
    Camera& camera = cameras.emplace(id, Camera(runStart)).first->second;
    // Under another prefix the old entries describe other files, so nothing learnt from them may
    // carry over.
    if (camera.prefix != prefix) {
        camera.current = {};
        camera.files.clear();
    }
    // What this run learnt of a file still there (its exact duration) stays: both lists are
    // in order, so one walk pairs them.
    auto known = camera.files.files().begin();
    const auto knownEnd = camera.files.files().end();
    for (IndexedFile& file : listed) {
        while (known != knownEnd && known->before(file.begun, file.counter)) {
            ++known;
        }
        // The size must match as well: a file that grew or shrank since keeps the estimate from
        // its new modification time.
        if (known != knownEnd && known->begun == file.begun && known->counter == file.counter &&
            known->bytes == file.bytes) {
            file.seconds = known->seconds;
            file.lead = known->lead;
            file.playable = known->playable;
        }
    }
    CameraFiles files;
    for (const IndexedFile& file : listed) {
        files.add(file);
    }
    camera.prefix = prefix;
    camera.base = base_of(prefix);
    camera.configured = true;
    // Replaced only after the walk, as known points into the old list. Files no longer on disk
    // drop out here.
    camera.files = std::move(files);
}

void HistoryIndex::unconfigure(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (Camera* camera = find(id)) {
        camera->configured = false;
        camera->current = {};
        if (camera->files.count() == 0) {
            cameras.erase(id);
        }
    }
}

// Works in three steps: copies the prefixes under the mutex, lists the disk without it so that
// readers need not wait, then takes it again for each camera to store the result. The cameras may
// change in between, so each is looked up afresh.
void HistoryIndex::relist_removed()
{
    std::map<std::string, std::string> prefixes;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : cameras) {
            if (!entry.second.configured) {
                prefixes[entry.first] = entry.second.prefix;
            }
        }
    }
    if (prefixes.empty()) {
        return;
    }
    for (const auto& listed : list_recorded_files(prefixes)) {
        CameraFiles files;
        for (const RecordedFile& file : listed.second) {
            files.add(indexed(file));
        }
        std::lock_guard<std::mutex> lock(mutex);
        Camera* camera = find(listed.first);
        if (!camera || camera->configured) {
            continue;  // back in the config meanwhile: the keeper's listing is the newer
        }
        if (files.count() == 0) {
            cameras.erase(listed.first);
        } else {
            camera->files = std::move(files);
        }
    }
}

void HistoryIndex::file_closed(const std::string& id, const std::string& path, const FileFacts& facts)
{
    // Asked before locking, so a slow disk does not hold up the readers.
    struct stat info {};
    const bool written = ::stat(path.c_str(), &info) == 0;
    std::lock_guard<std::mutex> lock(mutex);
    int64_t begun = 0;
    unsigned counter = 0;
    Camera* camera = find_file(id, path, begun, counter);
    if (!camera) {
        return;
    }
    IndexedFile file;
    file.begun = begun;
    file.counter = static_cast<uint16_t>(std::min(counter, 65535u));
    file.bytes = facts.bytes;
    file.seconds = static_cast<float>(facts.seconds);
    file.playable = facts.playable;
    if (written && facts.playable) {
        // Its last frame was written about when it was closed.
        const double end = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
        // How far the first frame precedes the time in the name: begun 1000, last write 1060.5 and
        // 61 s of video put the first frame at 999.5, a lead of 0.5.
        file.lead = static_cast<float>(static_cast<double>(begun) - (end - facts.seconds));
    }
    camera->files.add(file);
    // The camera may already be writing its next file, so only the entry for this very file is
    // cleared.
    if (camera->current.begun == begun && camera->current.counter == counter) {
        camera->current = {};
    }
}

void HistoryIndex::file_deleted(const std::string& id, const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    int64_t begun = 0;
    unsigned counter = 0;
    Camera* camera = find_file(id, path, begun, counter);
    if (!camera) {
        return;
    }
    double end = static_cast<double>(begun);
    const auto& list = camera->files.files();
    // The end has to be read before remove takes the entry away. It is looked up for the oldest
    // file only; for another one the span ends where it began.
    if (!list.empty() && list.front().begun == begun && list.front().counter == counter) {
        end = list.front().end();
    }
    if (camera->files.remove(begun, counter)) {
        camera->causes.deleted(static_cast<double>(begun), end);
    }
}

void HistoryIndex::set_in_progress(const std::string& id, const FileInProgress& file)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (Camera* camera = find(id)) {
        camera->current = file;
    }
}

void HistoryIndex::down(const std::string& id, double at, const std::string& cause)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (Camera* camera = find(id)) {
        camera->causes.down(at, cause);
    }
}

void HistoryIndex::up(const std::string& id, double at)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (Camera* camera = find(id)) {
        camera->causes.up(at);
    }
}

void HistoryIndex::dropped(const std::string& id, double at, double seconds)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (Camera* camera = find(id)) {
        // at is the end of the lost stretch: 3 s reported at 500 covers 497 to 500.
        camera->causes.dropped(at - seconds, at);
    }
}

bool HistoryIndex::view(const std::string& id, double from, double to, int width, double now, HistoryView& out) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = cameras.find(id);
    if (found == cameras.end()) {
        return false;
    }
    const Camera& camera = found->second;
    // The whole view is built under the mutex, since it reads the camera's lists in place; -1
    // stands for no file in progress.
    out = view_history(camera.files, camera.causes, from, to, width, now,
                       camera.current.found() ? static_cast<double>(camera.current.begun) : -1);
    return true;
}

std::vector<PlayableFile> HistoryIndex::files_from(const std::string& id, double t, size_t count) const
{
    std::vector<PlayableFile> out;
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = cameras.find(id);
    if (found == cameras.end()) {
        return out;
    }
    const Camera& camera = found->second;
    const auto& list = camera.files.files();
    for (auto file = camera.files.first_ending_after(t); file != list.end() && out.size() < count; ++file) {
        out.push_back({recorded_name(camera.base, file->begun, file->counter), file->start(), file->seconds,
                       file->bytes, file->playable, false});
    }
    // The file in progress has no known end, so it is offered unless it began over a day before t,
    // give or take a second: with t at 100000, begun must be at least 13599. Its length is given
    // as 0.
    if (out.size() < count && camera.current.found() && camera.current.begun + 1 >= t - 3600 * 24) {
        out.push_back({recorded_name(camera.base, camera.current.begun, camera.current.counter),
                       static_cast<double>(camera.current.begun), 0, camera.current.bytes, true, true});
    }
    return out;
}

std::vector<CameraOnDisk> HistoryIndex::on_disk(double now) const
{
    std::vector<CameraOnDisk> out;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : cameras) {
        const Camera& camera = entry.second;
        CameraOnDisk disk;
        disk.id = entry.first;
        disk.prefix = camera.prefix;
        disk.configured = camera.configured;
        disk.files = camera.files.count();
        disk.bytes = camera.files.bytes();
        if (disk.files > 0) {
            disk.oldest = camera.files.files().front().start();
            disk.newest = camera.files.files().back().end();
            disk.bytesLastDay = camera.files.bytes_since(now - 86400);
            // With the oldest file begun an hour ago this is 3600; once it is more than a day old,
            // 86400.
            disk.coveredLastDay = std::min(86400.0, now - disk.oldest);
        }
        if (camera.current.found()) {
            disk.currentName = recorded_name(camera.base, camera.current.begun, camera.current.counter);
            disk.currentStart = static_cast<double>(camera.current.begun);
            disk.currentBytes = camera.current.bytes;
        }
        out.push_back(std::move(disk));
    }
    return out;
}

std::string HistoryIndex::removed_file_path(const std::string& id, const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = cameras.find(id);
    int64_t begun = 0;
    unsigned counter = 0;
    // A configured camera's files are refused, and so is a slash, which could lead out of the
    // recording directory.
    if (found == cameras.end() || found->second.configured || name.find('/') != std::string::npos ||
        !parse_recorded_name(name, found->second.base, begun, counter)) {
        return {};
    }
    // The name replaces the prefix's last component: "/rec/cam1-" leads to "/rec/" and the name. A
    // prefix without a directory leaves the bare name, relative to the working directory. The disk
    // is not consulted, so the file may be gone when it is opened.
    const fs::path full(found->second.prefix);
    return (full.has_parent_path() ? full.parent_path() / name : fs::path(name)).string();
}
