// The files a camera's recordings made: <prefix>_<digits>[_<n>].mp4 in the prefix's directory.
// Nothing else there is ever touched, whatever its name.
#ifndef VDZ_TOOLS_RETENTION_RECORDED_FILES_H
#define VDZ_TOOLS_RETENTION_RECORDED_FILES_H

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

struct RecordedFile {
    std::string path;
    int64_t begun = 0;    // the unix time in its name
    unsigned counter = 0; // _<n> of a name taken twice in a second
    uint64_t bytes = 0;
    std::time_t modified = 0;

    // Older first: by the time in the name, then the counter.
    bool operator<(const RecordedFile& other) const
    {
        return begun != other.begun ? begun < other.begun : counter < other.counter;
    }
};

// Whether name (no directory) is a file of a prefix whose file part is base; fills in the
// time and counter.
bool parse_recorded_name(const std::string& name, const std::string& base, int64_t& begun, unsigned& counter);
bool is_recorded_name(const std::string& name, const std::string& base);

// The files of every prefix (by key), oldest first, each folder read once however many
// prefixes share it. A name two prefixes could have made (door_2_1700000000.mp4 beside the
// prefixes door and door_2) belongs to the longer one.
std::map<std::string, std::vector<RecordedFile>> list_recorded_files(const std::map<std::string, std::string>& prefixes);

#endif
