// Replays a write log: each record becomes an operation on named inodes (the replayer's own
// numbers, resolved through the names the log itself made), applied in log order to the live
// tree (what the page cache holds: every write, as a kill would leave it) and handed to each
// power-cut model, which decides what of it the disk holds (power_cut_models.h).
#ifndef VDZ_TESTS_POWER_LOSS_REPLAY_H
#define VDZ_TESTS_POWER_LOSS_REPLAY_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "file_tree.h"
#include "write_log_reader.h"

struct Op {
    enum class Kind { Create, Mkdir, Write, Truncate, Extend, Rename, Unlink, Link, Close, SyncBegin, SyncEnd, Mark };
    Kind kind = Kind::Mark;
    uint64_t seq = 0;   // place in the log's operations
    int64_t time = 0;   // ns, CLOCK_MONOTONIC
    InodeId inode = kNoInode;  // what is made, written, renamed, removed, closed or synced
    InodeId folder = kNoInode;  // where name is
    std::string name;
    InodeId folder2 = kNoInode;  // where name2 (a rename's or link's new name) is
    std::string name2;
    InodeId replaced = kNoInode;  // what name2 named before a rename took it over
    int64_t offset = 0;  // write, sync_file_range
    int64_t length = 0;  // write: bytes; truncate and extend: the size; sync_file_range: bytes (0: to the end)
    const uint8_t* data = nullptr;
    int call = 0;        // syncs: VDZ_CALL_FSYNC ... VDZ_CALL_SYNC
    int64_t flags = 0;   // sync_file_range flags
    uint64_t beginSeq = 0;  // sync end: the seq of its begin
    bool failed = false;    // sync end: the call returned an error
    std::string text;       // mark

    bool changesMetadata() const;  // names, sizes, or a write (its time stamps at least)
};

// Applies a name or data operation to tree as a file system applies it; others do nothing.
void apply_op(Tree& tree, const Op& op);

class PowerCutModel;

class Replay {
public:
    explicit Replay(const WriteLog& log);
    ~Replay();

    // What in the log could not be followed: a replay with problems proves nothing.
    const std::vector<std::string>& problems() const { return trouble; }
    const std::deque<Op>& ops() const { return all; }
    std::vector<const Op*> marks() const;
    int64_t firstTime() const;
    int64_t lastTime() const;

    void add(std::unique_ptr<PowerCutModel> model);
    const std::vector<std::unique_ptr<PowerCutModel>>& models() const { return cutModels; }
    // Everything logged at or before t has happened, and every model's clock stands at t.
    // t never goes back.
    void advanceTo(int64_t t);
    const Tree& live() const { return liveTree; }
    int64_t now() const { return clock; }

private:
    void build(const WriteLog& log);

    std::shared_ptr<const std::string> logBytes;  // what write ops' data points into
    std::deque<std::vector<uint8_t>> zeros;       // data of hole punches
    std::deque<Op> all;
    std::vector<std::string> trouble;
    std::vector<std::unique_ptr<PowerCutModel>> cutModels;
    Tree liveTree;
    size_t applied = 0;
    int64_t clock = INT64_MIN;
};

#endif
