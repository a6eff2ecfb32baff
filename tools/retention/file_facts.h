// What a closed recording file holds, read back the way a player opens it.
#ifndef VDZ_TOOLS_RETENTION_FILE_FACTS_H
#define VDZ_TOOLS_RETENTION_FILE_FACTS_H

#include <cstdint>
#include <string>

struct FileFacts {
    bool playable = false;  // opens, and has a video stream with a duration
    double seconds = 0;
    uint64_t bytes = 0;
    std::string problem;    // why it is not playable
};

FileFacts read_file_facts(const std::string& path);

// "2.04 s, 104600 bytes", or "not playable (no video), 1024 bytes".
std::string describe(const FileFacts& facts);

#endif
