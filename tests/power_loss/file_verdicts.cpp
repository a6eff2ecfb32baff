/*
 * Judges file contents in batches. want() writes a copy of each new content to the scratch folder,
 * judgeQueued() repairs and reads the copies on several threads and files the verdicts by content
 * hash and size, and of() looks them up. A content must therefore be wanted and its batch judged
 * before of() is asked about it.
 */
#include "file_verdicts.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "media_file.h"
#include "vodevidedazod.h"

FileVerdicts::FileVerdicts(std::filesystem::path scratch, const Recording& recording, unsigned threads)
    : scratch(std::move(scratch)), recording(recording), threads(std::max(1u, threads))
{
    std::filesystem::create_directories(this->scratch);
}

void FileVerdicts::want(const std::string& name, const FileView& file)
{
    const Key key{file.hash(), file.size};
    // Skips contents with a verdict as well as those already waiting in this batch; the insert
    // also records the key for later calls.
    if (known.count(key) || !queuedKeys.insert(key).second) {
        return;
    }
    Task task{key, name, scratch / ("copy-" + std::to_string(copies++) + ".mp4")};
    std::ofstream out(task.copy, std::ios::binary | std::ios::trunc);
    const std::string bytes = file.text();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + task.copy.string());
    }
    queued.push_back(std::move(task));
}

void FileVerdicts::judgeQueued()
{
    std::vector<Verdict> verdicts(queued.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // Each worker takes the next free index, so no two judge the same task or write the
            // same element of verdicts. The known map is filled only after the joins and needs no
            // lock.
            for (size_t i; (i = next++) < queued.size();) {
                verdicts[i] = judge(queued[i]);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    for (size_t i = 0; i < queued.size(); ++i) {
        known[queued[i].key] = verdicts[i];
        std::error_code ignored;
        std::filesystem::remove(queued[i].copy, ignored);
        std::filesystem::remove(queued[i].copy.string() + VDZ_FINISHING_SUFFIX, ignored);
    }
    queued.clear();
    queuedKeys.clear();
}

// Throws std::out_of_range for a content that has not been judged.
const Verdict& FileVerdicts::of(const FileView& file) const { return known.at({file.hash(), file.size}); }

Verdict FileVerdicts::judge(const Task& task) const
{
    Verdict v;
    const std::string path = task.copy.string();
    // The return value is only recorded; whether the file is whole is decided by reading it
    // afterwards.
    v.finish = finish_save_mp4_file(path.c_str());
    const RecordedFile* real = recording.find(task.name);
    if (!real) {
        // Not one the recording kept: whole when every frame decodes, numbers in a row.
        const DecodedVideo decoded = decode_video_frames(path);
        bool inRow = decoded.ok && decoded.frames > 0 && decoded.errors == 0;
        for (size_t i = 1; inRow && i < decoded.markers.size(); ++i) {
            inRow = decoded.markers[i] == decoded.markers[i - 1] + 1;
        }
        v.whole = inRow;
        v.frames = inRow ? static_cast<size_t>(decoded.frames) : 0;
        v.how = inRow ? "" : decoded.ok ? "frames do not decode in a row" : "does not open";
        return v;
    }
    const VideoPackets packets = read_video_packets(path);
    if (!packets.opened) {
        v.how = "does not open";
        return v;
    }
    // Counts the leading packets that match the recording. A shorter file can still be whole: 60
    // matching packets of a recorded 100 give 60 frames, whereas 101 packets against 100 fail at
    // frame 101.
    size_t same = 0;
    while (same < packets.hashes.size() && same < real->packets.size() && packets.hashes[same] == real->packets[same]) {
        ++same;
    }
    if (same < packets.hashes.size()) {
        // Counted from 1, so 12 matching packets report frame 13.
        v.how = "frame " + std::to_string(same + 1) + " of " + std::to_string(packets.hashes.size()) +
                " is not the recording's";
    } else if (packets.indexed > 0 && packets.indexed != static_cast<int64_t>(same)) {
        // A player goes by the index: the frames it names past the end are missing to it.
        v.how = "its index names " + std::to_string(packets.indexed) + " frames, " + std::to_string(same) +
                " are there";
    } else if (same == 0) {
        v.how = "holds no frame";
    } else if (!packets.readToTheEnd) {
        v.how = "read fails after " + std::to_string(same) + " frames";
    } else {
        v.whole = true;
        v.frames = same;
    }
    return v;
}
