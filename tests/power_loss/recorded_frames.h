// The recording as it really ended up, to judge what a cut left of it: each file's frames
// (their bytes' hashes and the frame numbers the test camera drew), and when each camera
// sent each frame, as the write log shows it.
#ifndef VDZ_TESTS_POWER_LOSS_RECORDED_FRAMES_H
#define VDZ_TESTS_POWER_LOSS_RECORDED_FRAMES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "replay.h"

// A file's video packets as a demuxer reads them.
struct VideoPackets {
    bool opened = false;
    bool readToTheEnd = false;  // no read error before the end
    int64_t indexed = 0;        // frames a classic index names (0 for fragments)
    std::vector<uint64_t> hashes;
};
VideoPackets read_video_packets(const std::string& path);

struct RecordedFile {
    std::string name;  // below the recording folder
    std::string camera;  // the recording's id: the name up to its "_"
    uint64_t hash = 0;   // of the whole file
    int64_t size = 0;
    std::vector<uint64_t> packets;  // video packets' hashes
    std::vector<int64_t> markers;   // frame numbers, one per packet
    std::vector<int64_t> written;   // when each packet's last byte was first written (log time)
};

class Recording {
public:
    // The files in folder (every one a recording's) with the times from replay, which must
    // have run to its end.
    Recording(const std::string& folder, const Replay& replay);

    const RecordedFile* find(const std::string& name) const;
    const std::map<std::string, RecordedFile>& files() const { return byName; }
    // When the camera sent frame n, log time: from the earliest any frame of it was written.
    int64_t sent(const std::string& camera, int64_t marker) const;
    // Problems with the reference itself (a file that does not read whole).
    const std::vector<std::string>& problems() const { return trouble; }

private:
    std::map<std::string, RecordedFile> byName;
    std::map<std::string, int64_t> firstFrameSent;  // per camera
    std::vector<std::string> trouble;
};

#endif
