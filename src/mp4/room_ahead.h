// The head of a recording's file as it goes to the disk. The muxer writes the room kept for
// the classic index with the header, and ftyp only with the first fragment, after it; on the
// disk ftyp goes first, so that readers which know an MP4 by its first box take the file, and
// the classic file's ftyp already lies where it stays. The two boxes swap places and keep
// their sizes: every position after them is the muxer's own.
#ifndef VDZ_MP4_ROOM_AHEAD_H
#define VDZ_MP4_ROOM_AHEAD_H

#include <vector>

enum class HeadOrder {
    kReady,     // head may go to the disk as it is now (ftyp moved ahead, or nothing to move)
    kWaiting,   // the room without the whole ftyp after it yet: hold it back
};

// head: the file's first bytes, from position 0. Moves a complete ftyp that follows a free
// box at 0 ahead of it.
HeadOrder put_ftyp_ahead_of_room(std::vector<unsigned char>& head);

#endif
