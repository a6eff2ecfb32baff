// What a disk holds after a power cut, given every operation before it (replay.h). Each
// model takes the operations in log order, runs its own clock (journal commits, writeback)
// and gives the image(s) a cut at the current moment may leave.
//
// strict POSIX ("strict")
//   Only what a sync made durable survives. fsync or fdatasync of a file makes its data and
//   size durable (and the inode itself: a new file exists after its first sync); fsync of a
//   folder makes its names durable: creates, renames, links and unlinks in it. A new file is
//   there only with both: its folder synced and itself synced. syncfs and sync make
//   everything durable. sync_file_range guarantees nothing. A rename between two folders is
//   two changes, one per folder.
//
// ext4, data=ordered, blocks allocated at write ("ext4-ordered", as with nodelalloc)
//   Names and sizes go to the disk with journal commits: one 5 s after the first change
//   following the last commit, and one forced by each fsync (of a file or folder), syncfs
//   and sync, and by fdatasync when the file's size or existence is not committed yet. A
//   commit takes every pending name and size of the filesystem, not only the synced file's.
//   Before a commit the data appended since the last one goes out (ordered mode), so a
//   committed size never exposes blocks that were not written. Overwrites of committed
//   blocks go out only by writeback: 30 s after the inode was first dirtied, or when fsync,
//   fdatasync, sync_file_range(WRITE|WAIT_AFTER) over them, syncfs or sync write them.
//
// ext4 with delayed allocation, its default ("ext4-delalloc")
//   As above, but data gets its blocks only when it is written out (30-s writeback, fsync,
//   fdatasync, sync_file_range(WRITE|WAIT_AFTER), syncfs, sync), and the size a commit takes
//   is the one the written-out data reaches (i_disksize): appended data not written out is
//   lost, the size stays where blocks were. auto_da_alloc writes a file's data out when it
//   is renamed over an existing name, and when it is closed after a truncate to 0 (as an
//   open with O_TRUNC does).
//
// reordering ("reorder")
//   A disk that keeps its barriers and nothing else: what strict POSIX keeps, plus any subset
//   of the operations not yet made durable, applied in log order (an operation that no
//   longer applies, such as a write to a file whose creation was left out, is skipped).
//   Each cut gives the empty subset, the whole one (as a kill would leave it) and a few
//   sampled ones, each operation kept with probability 1/2, from a seed and the cut's time.
//
// What is simplified: a write is kept or lost whole (no tearing inside one call, nor at page
// or sector size); a sync covers what was logged before it began and takes effect when it
// returned (ops from other threads while it runs count as after it); writeback expiry is 30
// s exactly (the flusher wakes every 5 s, so up to 35 s on a real system); memory pressure
// and dirty-ratio writeback are not modelled; a truncate that shrinks a file drops its data
// on the disk at once; an ext4 commit's snapshot is taken when the forcing sync begins; a
// folder's own durability comes with its parent's sync; renameat2 RENAME_EXCHANGE, O_TMPFILE
// and symlinks are refused by the replay.
#ifndef VDZ_TESTS_POWER_LOSS_POWER_CUT_MODELS_H
#define VDZ_TESTS_POWER_LOSS_POWER_CUT_MODELS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file_tree.h"
#include "replay.h"

struct CutImage {
    std::string variant;  // which of the model's images: "", or the reordering's sample
    Image image;
};

class PowerCutModel {
public:
    virtual ~PowerCutModel() = default;
    virtual std::string name() const = 0;
    // The clock reached t: commits and writeback due by then happen (live as it stands).
    virtual void passTime(int64_t t, const Tree& live) = 0;
    // op has just been applied to live.
    virtual void apply(const Op& op, const Tree& live) = 0;
    // What a cut now may leave on the disk.
    virtual std::vector<CutImage> images(const Tree& live) const = 0;
};

std::unique_ptr<PowerCutModel> strict_posix_model();
std::unique_ptr<PowerCutModel> ext4_ordered_model();
std::unique_ptr<PowerCutModel> ext4_delalloc_model();
// samples: the sampled subsets per cut, besides the empty and the whole one.
std::unique_ptr<PowerCutModel> reordering_model(uint64_t seed, int samples);

// All four, in the order above.
std::vector<std::unique_ptr<PowerCutModel>> every_power_cut_model(uint64_t seed, int samples);

#endif
