#include "mp4/room_ahead.h"

#include <algorithm>

#include "mp4/boxes.h"

HeadOrder put_ftyp_ahead_of_room(std::vector<unsigned char>& head)
{
    Box room, ftyp;
    if (head.size() < 8 || !box_in(head.data(), head.size(), 0, room)) {
        // A room runs past what came so far; anything else is not ours to move.
        return head.size() >= 8 && std::equal(head.begin() + 4, head.begin() + 8, "free") ? HeadOrder::kWaiting
                                                                                          : HeadOrder::kReady;
    }
    if (!is(room, "free")) {
        return HeadOrder::kReady;
    }
    const size_t after = static_cast<size_t>(room.end);
    if (head.size() < after + 8) {
        return HeadOrder::kWaiting;
    }
    if (!box_in(head.data(), head.size(), after, ftyp)) {
        // ftyp (or what follows the room) not whole yet, unless it never can be.
        return be32(head.data() + after) >= 8 ? HeadOrder::kWaiting : HeadOrder::kReady;
    }
    if (is(ftyp, "ftyp")) {
        std::rotate(head.begin(), head.begin() + static_cast<long>(after), head.begin() + static_cast<long>(ftyp.end));
    }
    return HeadOrder::kReady;
}
