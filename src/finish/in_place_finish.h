// Finishing a fragmented file into classic form where it lies. The classic moov goes into
// the room kept after ftyp, followed by the header of one mdat over the rest of the file: the
// fragments stay as they are, inside that mdat's payload, where readers do not look, and the
// moov indexes their samples where they lie. No sample byte is copied, nothing is renamed.
//
// Until the commit every write lands inside the room's free payload, so the file reads as
// the fragmented file it was (and that payload begins with zeros, not with anything that
// looks like a box). The commit is one write in the file's first sector: the moov's first 16
// bytes over the room's header, with ftyp before them when the room came first. A barrier
// (the writes before it on stable storage) comes between the two, so the commit never lands
// without what it points at: a power cut or a kill leaves either the fragmented file, whole
// to its last fragment on the disk, or the classic one.
#ifndef VDZ_FINISH_IN_PLACE_FINISH_H
#define VDZ_FINISH_IN_PLACE_FINISH_H

#include <string>
#include <vector>

#include "mp4/file.h"

// Everything written before wait() is on stable storage when it returns 0; else -errno.
class Barrier {
public:
    virtual ~Barrier() = default;
    virtual int wait() = 0;
};

// Writes that may land in any order and any of them not at all; a barrier follows each step.
struct FinishStep {
    std::vector<PositionedWrite> writes;
};

// The finish of file, or the completion of one an older release began (its classic moov
// committed in front, fragment boxes still after it), as steps. 1 with them; 0 when declined,
// the file left to the copy (no room, the moov does not fit, a box the fragments do not
// account for) or already classic; -errno when the file cannot be read.
int plan_in_place_finish(File& file, std::vector<FinishStep>& steps);

// Makes the steps, each followed by barrier.wait(). 1 when finished; 0 when declined, the
// file untouched; -errno when a write or a barrier failed (the file reads as before the
// step, and the next finish completes it). writeLimit (tests): stops after that many writes,
// returning 1.
int finish_in_place(File& file, Barrier& barrier, int writeLimit = -1);

// The same for the file at path, every barrier an fdatasync.
int finish_in_place(const std::string& path, int writeLimit = -1);

#endif
