/*
 * Chooses files to delete without touching the disk. One function applies a camera's age and size
 * limits, the other gathers the oldest files until enough bytes are found; both walk from old to
 * new, so the newest recordings survive longest.
 */
#include "retention/retention.h"

#include <algorithm>

#include "config/value_parsers.h"

std::vector<Deletion> plan_retention(const std::vector<RecordedFile>& files, int inProgress,
                                     const Retention& retention, std::time_t now)
{
    std::vector<Deletion> out;
    uint64_t total = 0;
    for (const RecordedFile& file : files) {
        total += file.bytes;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (static_cast<int>(i) == inProgress) {
            continue;
        }
        const RecordedFile& file = files[i];
        // Age counts from the last modification, not from the start time in the name. A limit of 0
        // is off.
        if (retention.maxAgeSeconds > 0 && now - file.modified > retention.maxAgeSeconds) {
            out.push_back({file, "older than " + duration_text(retention.maxAgeSeconds)});
        } else if (retention.maxBytes > 0 && total > retention.maxBytes) {
            out.push_back({file, "over max-size " + size_text(retention.maxBytes)});
        } else {
            continue;
        }
        // Later files are judged by what would remain: three files of 8 bytes under a limit of 20
        // total 24, so the oldest goes and 16 stays.
        total -= file.bytes;
    }
    return out;
}

std::vector<RecordedFile> plan_free_space(std::vector<RecordedFile> closed, uint64_t bytesToFree)
{
    std::sort(closed.begin(), closed.end());
    std::vector<RecordedFile> out;
    uint64_t freed = 0;
    for (const RecordedFile& file : closed) {
        // Whole files go, so the sum may exceed the target; a target of 0 picks nothing.
        if (freed >= bytesToFree) {
            break;
        }
        out.push_back(file);
        freed += file.bytes;
    }
    return out;
}
