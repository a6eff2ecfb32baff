// Finishing a fragmented file into classic form where it lies: the classic moov is written
// into the room kept free after ftyp, indexing the samples in the mdat boxes where they are,
// and the fragments' boxes become free boxes. No sample byte is copied, nothing is renamed.
#ifndef VDZ_FINISH_IN_PLACE_FINISH_H
#define VDZ_FINISH_IN_PLACE_FINISH_H

#include <cstdint>
#include <string>
#include <vector>

#include "mp4/file.h"

enum class InPlaceSync {
    kNow,         // fdatasync before returning
    kBackground,  // queued to the background sync (a close must not wait for the disk)
    kNone,        // left to the kernel's writeback (measurements of the writes alone)
};

// Finishes the file at path in place, or completes a finish a kill interrupted (a classic
// moov in the room, fragment boxes still after it). The writes come in an order that leaves
// a file that plays, and that this completes, after any of them: the moov under the type
// free, then its type (the commit), then the fragments' boxes one by one.
// 1 when finished; 0 when declined, the file untouched (no room, the moov does not fit, a
// fragment cut off, anything unexpected): the copy path takes it; -errno when a
// read or write failed. writeLimit (tests) stops after that many writes, returning 1.
int finish_in_place(const std::string& path, InPlaceSync sync, int writeLimit = -1);

struct PositionedWrite {
    int64_t at;
    std::vector<unsigned char> bytes;
};

// The reading half of it: the writes that finish file (or complete its finish), in their
// order. 1 with them; 0 when declined; -errno when the file's size cannot be had.
int plan_in_place_finish(File& file, std::vector<PositionedWrite>& writes);

#endif
