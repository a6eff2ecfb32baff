// One camera's recorded files as the history knows them: in order of their names' times,
// compact (the name is made again from the prefix), with the runs they form (files that
// follow each other without a gap) and running byte totals, so that a question about a month
// of 2-s files costs about what one about ten minutes does.
#ifndef VDZ_TOOLS_HISTORY_CAMERA_FILES_H
#define VDZ_TOOLS_HISTORY_CAMERA_FILES_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

struct IndexedFile {
    int64_t begun = 0;      // the unix time in its name
    uint64_t bytes = 0;
    uint64_t cumulative = 0;  // bytes of this file and every one before it ever indexed
    float seconds = 0;
    // How long before its name's second its first frame came: a file's name is the second it
    // was begun, and a recording's first file holds the frames read while the camera was
    // probed, from before that. Known for files closed while the command ran (their last
    // write less their duration); 0 for the others.
    float lead = 0;
    uint16_t counter = 0;   // _<n> of a name taken twice in a second
    bool playable = true;

    double start() const { return static_cast<double>(begun) - lead; }
    double end() const { return start() + seconds; }
    bool before(int64_t otherBegun, unsigned otherCounter) const
    {
        return begun != otherBegun ? begun < otherBegun : counter < otherCounter;
    }
};

// Files closer than this are one run: names are whole seconds, so a file's start may lie up
// to a second after the end of the one before it.
constexpr double kJoinSeconds = 1.5;

struct FileRun {
    double start = 0, end = 0;
    size_t files = 0;
    uint64_t bytes = 0;
};

class CameraFiles {
public:
    // Anywhere, in order; the newest and the oldest cost nothing, others a rebuild of the runs.
    void add(const IndexedFile& file);
    // False when there is no such file.
    bool remove(int64_t begun, unsigned counter);
    void clear();

    const std::deque<IndexedFile>& files() const { return list; }
    const std::deque<FileRun>& runs() const { return runList; }
    size_t count() const { return list.size(); }
    uint64_t bytes() const { return totalBytes; }
    // Bytes of the files begun at or after since.
    uint64_t bytes_since(double since) const;
    // The first file that ends after t (the one holding t, or the next); files().end() if none.
    std::deque<IndexedFile>::const_iterator first_ending_after(double t) const;

private:
    void rebuild();
    static void extend(std::deque<FileRun>& runs, const IndexedFile& file);

    std::deque<IndexedFile> list;
    std::deque<FileRun> runList;
    uint64_t totalBytes = 0;
};

// <base>_<begun>.mp4 or <base>_<begun>_<n>.mp4.
std::string recorded_name(const std::string& base, int64_t begun, unsigned counter);

#endif
