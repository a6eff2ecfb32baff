// What a file left by a cut is worth after the library's repair: finish_save_mp4_file is run
// on a copy, which is then read and held against the recording. A verdict is worked out once
// per content, the contents of a batch on a few threads.
#ifndef VDZ_TESTS_POWER_LOSS_FILE_VERDICTS_H
#define VDZ_TESTS_POWER_LOSS_FILE_VERDICTS_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file_tree.h"
#include "recorded_frames.h"

struct Verdict {
    int finish = 0;      // what finish_save_mp4_file returned
    bool whole = false;  // after it: the recording's frames from its first, every one intact
    size_t frames = 0;   // how many of them, when whole
    std::string how;     // what is wrong, when not whole
};

class FileVerdicts {
public:
    FileVerdicts(std::filesystem::path scratch, const Recording& recording, unsigned threads);

    // Queues file (named name in the recording) unless its content was judged already.
    void want(const std::string& name, const FileView& file);
    // Judges what was queued.
    void judgeQueued();
    const Verdict& of(const FileView& file) const;
    size_t judged() const { return known.size(); }

private:
    using Key = std::pair<uint64_t, int64_t>;  // content hash, size
    struct Task {
        Key key;
        std::string name;
        std::filesystem::path copy;
    };
    Verdict judge(const Task& task) const;

    std::filesystem::path scratch;
    const Recording& recording;
    unsigned threads;
    std::map<Key, Verdict> known;
    std::vector<Task> queued;
    std::set<Key> queuedKeys;
    size_t copies = 0;
};

#endif
