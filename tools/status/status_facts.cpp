/*
 * Joins the board's snapshot with what the history finds on disk, then groups the cameras' folders
 * by filesystem to total their bytes and write rates. The time until full is worked out last, once
 * each disk's rate is complete.
 */
#include "status/status_facts.h"

#include "retention/disk_space.h"
#include "retention/prefix_directory.h"

StatusFacts gather_status(const StatusBoard& board, const HistoryIndex& history, double timelineSince,
                          size_t mostTimelineFiles)
{
    StatusFacts facts;
    facts.now = unix_now();
    facts.cameras = board.snapshot(timelineSince, mostTimelineFiles);
    for (CameraOnDisk& camera : history.on_disk(facts.now)) {
        facts.onDisk[camera.id] = std::move(camera);
    }
    std::map<uint64_t, size_t> byDevice;
    std::map<std::string, DiskSpace> folders;
    for (const auto& entry : facts.onDisk) {
        const CameraOnDisk& camera = entry.second;
        const std::string folder = prefix_folder(camera.prefix);
        auto space = folders.find(folder);
        // Each folder is asked about once per call, failures included.
        if (space == folders.end()) {
            space = folders.emplace(folder, disk_space(folder)).first;
        }
        if (!space->second.ok) {
            continue;
        }
        auto device = byDevice.find(space->second.device);
        if (device == byDevice.end()) {
            DiskUse disk;
            disk.path = folder;
            disk.size = space->second.size;
            disk.free = space->second.available;
            // The index is taken before push_back, so it is that of the entry about to be added.
            // An index stays valid when the vector grows; a pointer would not.
            device = byDevice.emplace(space->second.device, facts.disks.size()).first;
            facts.disks.push_back(disk);
        }
        DiskUse& disk = facts.disks[device->second];
        disk.cameras.push_back(camera.id);
        disk.recordings += camera.bytes + camera.currentBytes;
        // A minute or less is too short to give a rate. Otherwise 8640000 bytes over 86400 seconds
        // add 100 a second.
        if (camera.coveredLastDay > 60) {
            disk.bytesPerSecond += static_cast<double>(camera.bytesLastDay) / camera.coveredLastDay;
        }
    }
    for (DiskUse& disk : facts.disks) {
        disk.fullInSeconds = disk.bytesPerSecond > 0 ? static_cast<double>(disk.free) / disk.bytesPerSecond : -1;
    }
    return facts;
}
