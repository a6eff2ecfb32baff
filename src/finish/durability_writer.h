// One writer of durability for the whole process. A file is on the disk when its data, its
// size and its name are: the file synced, then its directory. Synced one by one, every close
// costs a journal commit of its own, and hundreds of recordings closing together stall each
// other's writes behind them. Here the files that need it are synced together, in rounds
// (group commit): the write-out of every file of the round started, then each file synced
// (the first sync's journal commit carries the sizes of all the others, whose syncs then find
// them committed; a large round syncs on a few threads, so that their cache flushes go to the
// disk together), then each directory once.
//
// A round starts at once when someone waits for one and none runs; whoever comes while one
// runs waits for the next. Besides, every kRoundInterval a round takes the files written
// since their last one: a file being written is on the disk up to its last fragment but one
// round.
#ifndef VDZ_FINISH_DURABILITY_WRITER_H
#define VDZ_FINISH_DURABILITY_WRITER_H

#include <chrono>
#include <memory>
#include <string>

// A fragment reaches the file at most about a second after its first frame, so a frame is on
// the disk at most about 1.5 s after it was taken (plus a round's own time, tens of
// milliseconds), within the 2 s a power cut may cost. A file without new bytes is passed
// over, so each file is still synced about once per fragment.
constexpr std::chrono::milliseconds kRoundInterval{500};

class DurableFile {
public:
    // Takes fd, open on path (for reading, or reading and writing). A file just created has
    // its name made durable in a round that starts at once. Null (and fd closed) without
    // memory.
    static std::shared_ptr<DurableFile> adopt(int fd, const std::string& path, bool created);
    // Closes the descriptor, once no round holds it any more.
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    int fd() const;
    const std::string& path() const { return filePath; }
    // Whether path still names this file: not when it went with its folder, say.
    bool stillNamed() const;

    // Bytes of the file were written: they are made durable in the next periodic round.
    void changed();
    // Its name changed (it was renamed into place): its directory goes into the next round.
    void renamed();
    // Waits until everything written to the file and every change of its name before the
    // call is on stable storage: the end of a round that began after the call. 0, or the
    // first -errno a sync of the file or its directory gave.
    int settle();

    struct Entry;

private:
    DurableFile(std::shared_ptr<Entry> entry, std::string path);
    std::shared_ptr<Entry> entry;
    std::string filePath;
};

// Syncs the data of the file at path, and its directory, in the next round; 0 or -errno.
int settle_path(const std::string& path);

#endif
