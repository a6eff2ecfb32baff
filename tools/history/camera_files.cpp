#include "history/camera_files.h"

#include <algorithm>

void CameraFiles::extend(std::deque<FileRun>& runs, const IndexedFile& file)
{
    if (!runs.empty() && file.start() - runs.back().end < kJoinSeconds) {
        FileRun& run = runs.back();
        run.end = std::max(run.end, file.end());
        ++run.files;
        run.bytes += file.bytes;
        return;
    }
    runs.push_back({file.start(), file.end(), 1, file.bytes});
}

void CameraFiles::add(const IndexedFile& given)
{
    IndexedFile file = given;
    totalBytes += file.bytes;
    if (list.empty() || list.back().before(file.begun, file.counter)) {
        file.cumulative = (list.empty() ? 0 : list.back().cumulative) + file.bytes;
        list.push_back(file);
        extend(runList, file);
        return;
    }
    const auto at = std::lower_bound(list.begin(), list.end(), file, [](const IndexedFile& a, const IndexedFile& b) {
        return a.before(b.begun, b.counter);
    });
    if (at != list.end() && at->begun == file.begun && at->counter == file.counter) {
        totalBytes -= at->bytes;  // the same name again: its facts now
        *at = file;
    } else {
        list.insert(at, file);
    }
    rebuild();
}

bool CameraFiles::remove(int64_t begun, unsigned counter)
{
    if (list.empty()) {
        return false;
    }
    if (list.front().begun == begun && list.front().counter == counter) {
        // Retention takes the oldest: the first run shrinks from its start.
        const IndexedFile gone = list.front();
        list.pop_front();
        totalBytes -= gone.bytes;
        FileRun& run = runList.front();
        if (--run.files == 0) {
            runList.pop_front();
        } else {
            run.bytes -= gone.bytes;
            run.start = list.front().start();
        }
        return true;
    }
    IndexedFile wanted;
    wanted.begun = begun;
    wanted.counter = static_cast<uint16_t>(counter);
    const auto at = std::lower_bound(list.begin(), list.end(), wanted,
                                     [](const IndexedFile& a, const IndexedFile& b) { return a.before(b.begun, b.counter); });
    if (at == list.end() || at->begun != begun || at->counter != counter) {
        return false;
    }
    totalBytes -= at->bytes;
    list.erase(at);
    rebuild();
    return true;
}

void CameraFiles::clear()
{
    list.clear();
    runList.clear();
    totalBytes = 0;
}

void CameraFiles::rebuild()
{
    runList.clear();
    uint64_t cumulative = 0;
    for (IndexedFile& file : list) {
        cumulative += file.bytes;
        file.cumulative = cumulative;
        extend(runList, file);
    }
}

uint64_t CameraFiles::bytes_since(double since) const
{
    const auto first = std::lower_bound(list.begin(), list.end(), since,
                                        [](const IndexedFile& f, double t) { return f.start() < t; });
    if (first == list.end()) {
        return 0;
    }
    return list.back().cumulative - first->cumulative + first->bytes;
}

std::deque<IndexedFile>::const_iterator CameraFiles::first_ending_after(double t) const
{
    // Ends are in order but for a first file of a run that overlaps the one before by less
    // than a second: step back over those.
    auto at = std::lower_bound(list.begin(), list.end(), t, [](const IndexedFile& f, double v) { return f.start() < v; });
    while (at != list.begin() && (at - 1)->end() > t) {
        --at;
    }
    return at;
}

std::string recorded_name(const std::string& base, int64_t begun, unsigned counter)
{
    return base + "_" + std::to_string(begun) + (counter == 0 ? "" : "_" + std::to_string(counter)) + ".mp4";
}
