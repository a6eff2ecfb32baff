#include "finish/in_place_finish.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "finish/background_sync.h"
#include "finish/fd_file.h"
#include "mp4/boxes.h"
#include "mp4/classic_moov.h"
#include "mp4/fragment_index.h"

namespace {

const unsigned char kFree[4] = {'f', 'r', 'e', 'e'};
const unsigned char kMoov[4] = {'m', 'o', 'o', 'v'};

PositionedWrite type_write(int64_t boxStart, const unsigned char (&type)[4])
{
    return {boxStart + 4, std::vector<unsigned char>(type, type + 4)};
}

bool find_child(File& file, const Box& parent, const char* type, Box& found)
{
    for (const Box& child : ChildBoxes(file, parent)) {
        if (is(child, type)) {
            found = child;
            return true;
        }
    }
    return false;
}

bool has_mvex(File& file, const Box& moov)
{
    Box mvex;
    return find_child(file, moov, "mvex", mvex);
}

// The boxes only a fragmented file needs; a finished file holds them as free boxes.
bool fragment_only(const Box& box)
{
    return is(box, "moof") || is(box, "mfra") || is(box, "sidx");
}

// While fragments are left after the classic moov, it carries an mvex whose trex name no
// sample description: a demuxer then takes each fragment's header for one of a description
// the track does not have and passes over its samples, which the moov indexes already,
// instead of failing on fragments of tracks it has no defaults for.
constexpr uint32_t kNoDescription = 0;

std::vector<unsigned char> masking_mvex(const FragmentIndex& index)
{
    std::vector<unsigned char> box;
    auto put = [&box](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            box.push_back(static_cast<unsigned char>(v >> shift));
        }
    };
    put(static_cast<uint32_t>(8 + 32 * index.tracks.size()));
    box.insert(box.end(), {'m', 'v', 'e', 'x'});
    for (const TrackIndex& track : index.tracks) {
        put(32);
        box.insert(box.end(), {'t', 'r', 'e', 'x'});
        put(0);  // version, flags
        put(track.id);
        put(kNoDescription);
        put(0);  // default duration, size, flags
        put(0);
        put(0);
    }
    return box;
}

// Whether moov's mvex is the one masking_mvex writes.
bool is_masking_mvex(File& file, const Box& mvex)
{
    const std::vector<unsigned char> p = read_payload(file, mvex);
    size_t count = 0;
    for (const Box& trex : ChildBoxes(p.data(), p.size())) {
        if (!is(trex, "trex") || trex.end - trex.payload < 24 || be32(p.data() + trex.payload + 8) != kNoDescription) {
            return false;
        }
        ++count;
    }
    return count > 0;
}

// The top-level boxes, all of them complete; empty when the file ends inside one.
std::vector<Box> top_level_boxes(File& file, int64_t fileBytes)
{
    std::vector<Box> boxes;
    ChildBoxes walk(file, 0, fileBytes);
    for (const Box& box : walk) {
        boxes.push_back(box);
    }
    if (!walk.filled()) {
        boxes.clear();
    }
    return boxes;
}

// Where the classic file's ftyp and moov go, in a fragmented file that kept room for them.
struct Room {
    const Box* ftyp = nullptr;     // the file's ftyp, where the muxer put it
    int64_t start = 0;             // of the moov, right after ftyp's bytes at the front
    int64_t end = 0;
    const Box* oldFtyp = nullptr;  // ftyp behind the room, to retire once one is at the front
    size_t initMoov = 0;           // the fragmented moov's box
};

// The room of a fragmented file: free boxes before ftyp (the muxer writes ftyp with the first
// fragment), or after it; after an interrupted finish, ftyp at the front and again behind.
bool find_room(File& file, const std::vector<Box>& boxes, Room& room)
{
    size_t i = 0;
    if (is(boxes[0], "free") && is(boxes[1], "ftyp")) {
        room.ftyp = &boxes[1];
        room.oldFtyp = &boxes[1];
        room.start = boxes[1].end - boxes[1].start;
        room.end = boxes[0].end;
        i = 2;
    } else if (is(boxes[0], "ftyp")) {
        room.ftyp = &boxes[0];
        room.start = boxes[0].end;
        for (i = 1; i < boxes.size() && is_free_space(boxes[i]); ++i) {
        }
        room.end = i < boxes.size() ? boxes[i].start : room.start;
        if (i < boxes.size() && is(boxes[i], "ftyp")) {
            room.oldFtyp = &boxes[i++];
        }
    } else {
        return false;
    }
    room.initMoov = i;
    return i < boxes.size() && is(boxes[i], "moov") && has_mvex(file, boxes[i]) && room.end > room.start;
}

// The writes that turn the fragmented file into a classic one: 1 with them, 0 to decline,
// -errno when the file could not be read.
int finishing_writes(File& file, const std::vector<Box>& boxes, std::vector<PositionedWrite>& writes)
{
    Room room;
    if (!find_room(file, boxes, room)) {
        return 0;
    }
    const std::vector<unsigned char> ftyp = read_whole_box(file, *room.ftyp);
    if (ftyp.empty() || (room.oldFtyp && read_whole_box(file, *room.oldFtyp) != ftyp)) {
        return 0;
    }
    for (size_t i = room.initMoov; i < boxes.size(); ++i) {
        // A fragment without its media data after it: the remux decides what it held.
        if (is(boxes[i], "moof") && (i + 1 == boxes.size() || !is(boxes[i + 1], "mdat"))) {
            return 0;
        }
        if (i > room.initMoov && !fragment_only(boxes[i]) && !is(boxes[i], "mdat") &&
            !is_free_space(boxes[i])) {
            return 0;
        }
    }
    FragmentIndex index;
    const int indexed = read_fragment_index(file, index);
    if (indexed <= 0 || index.ftyp != ftyp) {
        return indexed < 0 ? indexed : 0;
    }
    // The samples stay where the fragments put them: chunk offsets are file positions.
    std::vector<std::vector<uint64_t>> offsets(index.tracks.size());
    for (size_t t = 0; t < index.tracks.size(); ++t) {
        for (const IndexedChunk& chunk : index.tracks[t].chunks) {
            offsets[t].push_back(static_cast<uint64_t>(chunk.offset));
        }
    }
    std::vector<unsigned char> moov = classic_moov(index, offsets);
    if (moov.size() < 8) {
        return 0;
    }
    const int64_t mvexAt = room.start + static_cast<int64_t>(moov.size());
    const std::vector<unsigned char> mvex = masking_mvex(index);
    moov.insert(moov.end(), mvex.begin(), mvex.end());
    if (moov.size() > UINT32_MAX) {
        return 0;
    }
    for (int i = 0; i < 4; ++i) {
        moov[static_cast<size_t>(i)] = static_cast<unsigned char>(moov.size() >> (24 - 8 * i));
    }
    const int64_t moovEnd = room.start + static_cast<int64_t>(moov.size());
    const int64_t left = room.end - moovEnd;
    // After a kill, free boxes may follow the moov's place already: the rest stays as it is.
    bool restInPlace = left == 0;
    for (const Box& box : boxes) {
        restInPlace = restInPlace || (box.start == moovEnd && moovEnd < room.end);
    }
    if (left < 0 || (!restInPlace && (left < 8 || left > UINT32_MAX))) {
        return 0;
    }
    // Until the commit every write lands in a free box's payload, or leaves one box for
    // another that a player and this finish read the same.
    writes.clear();
    if (!restInPlace) {
        PositionedWrite rest{room.start + static_cast<int64_t>(moov.size()), {}};
        for (int shift = 24; shift >= 0; shift -= 8) {
            rest.bytes.push_back(static_cast<unsigned char>(left >> shift));
        }
        rest.bytes.insert(rest.bytes.end(), kFree, kFree + 4);
        writes.push_back(rest);
    }
    std::memcpy(moov.data() + 4, kFree, 4);
    writes.push_back({room.start, std::move(moov)});
    if (room.ftyp->start != 0) {
        writes.push_back({0, ftyp});
    }
    if (room.oldFtyp) {
        writes.push_back(type_write(room.oldFtyp->start, kFree));
    }
    writes.push_back(type_write(room.start, kMoov));
    for (size_t i = room.initMoov + 1; i < boxes.size(); ++i) {
        if (fragment_only(boxes[i])) {
            writes.push_back(type_write(boxes[i].start, kFree));
        }
    }
    writes.push_back(type_write(boxes[room.initMoov].start, kFree));
    // The mask last: with no fragment left it has nothing to hide.
    writes.push_back(type_write(mvexAt, kFree));
    return 1;
}

}  // namespace

int plan_in_place_finish(File& file, std::vector<PositionedWrite>& writes)
{
    writes.clear();
    const int64_t fileBytes = file.size();
    if (fileBytes < 0) {
        return static_cast<int>(fileBytes);
    }
    const std::vector<Box> boxes = top_level_boxes(file, fileBytes);
    if (boxes.size() < 3) {
        return 0;
    }
    Box mvex;
    const bool frontMoov = is(boxes[0], "ftyp") && is(boxes[1], "moov");
    if (frontMoov && !has_mvex(file, boxes[1])) {
        return 0;  // classic (the mask goes last: no fragment of ours is left behind it)
    }
    if (!frontMoov || !find_child(file, boxes[1], "mvex", mvex) || !is_masking_mvex(file, mvex)) {
        return finishing_writes(file, boxes, writes);
    }
    // Committed before a kill: the front moov indexes every sample already; what is left is
    // to retire the fragments' boxes, then the mask.
    for (size_t i = 2; i < boxes.size(); ++i) {
        if (fragment_only(boxes[i])) {
            writes.push_back(type_write(boxes[i].start, kFree));
        }
    }
    for (size_t i = 2; i < boxes.size(); ++i) {
        if (is(boxes[i], "moov")) {
            if (!has_mvex(file, boxes[i])) {
                writes.clear();
                return 0;
            }
            writes.push_back(type_write(boxes[i].start, kFree));
        }
    }
    writes.push_back(type_write(mvex.start, kFree));
    return 1;
}

int finish_in_place(const std::string& path, InPlaceSync sync, int writeLimit)
{
    FdFile file;
    if (const int opened = file.open(path, O_RDONLY)) {
        return opened;
    }
    std::vector<PositionedWrite> writes;
    if (const int planned = plan_in_place_finish(file, writes); planned <= 0) {
        return planned;
    }
    // One descriptor at a time: a close that finds few left still finishes its file.
    file.close();
    FdFile out;
    if (const int opened = out.open(path, O_WRONLY)) {
        return opened;
    }
    int ret = 0;
    for (size_t i = 0; ret == 0 && i < writes.size(); ++i) {
        if (writeLimit >= 0 && i == static_cast<size_t>(writeLimit)) {
            break;
        }
        ret = out.write_at(writes[i].at, writes[i].bytes.data(), writes[i].bytes.size());
    }
    if (ret == 0 && sync == InPlaceSync::kNow && ::fdatasync(out.fd()) != 0) {
        ret = -errno;
    }
    if (const int closed = out.close(); closed != 0 && ret == 0) {
        ret = closed;
    }
    if (ret == 0 && sync == InPlaceSync::kBackground) {
        sync_in_background(path);
    }
    return ret < 0 ? ret : 1;
}
