#include "finish/in_place_finish.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "finish/fd_file.h"
#include "mp4/boxes.h"
#include "mp4/classic_index.h"
#include "mp4/classic_moov.h"
#include "mp4/fragment_index.h"

namespace {

// What the commit writes of the moov: its header and its first child's, so that the room's
// payload begins with zeros until then.
constexpr size_t kCommitBytes = 16;

void put(std::vector<unsigned char>& bytes, uint64_t value, int size)
{
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<unsigned char>(value >> shift));
    }
}

// A box header for a box of `size` bytes from here to the end of the file: 8 bytes, or 16
// with a 64-bit size.
std::vector<unsigned char> header_to_end(uint64_t size, const char* type)
{
    std::vector<unsigned char> header;
    const bool large = size > UINT32_MAX;
    put(header, large ? 1 : size, 4);
    header.insert(header.end(), type, type + 4);
    if (large) {
        put(header, size, 8);
    }
    return header;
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

// The mvex an older release left in a committed classic moov while fragments were still
// behind it: its trex name no sample description.
bool is_masking_mvex(File& file, const Box& mvex)
{
    const std::vector<unsigned char> p = read_payload(file, mvex);
    size_t count = 0;
    for (const Box& trex : ChildBoxes(p.data(), p.size())) {
        if (!is(trex, "trex") || trex.end - trex.payload < 24 || be32(p.data() + trex.payload + 8) != 0) {
            return false;
        }
        ++count;
    }
    return count > 0;
}

// The boxes only a fragmented file has.
bool fragment_only(const Box& box)
{
    return is(box, "moof") || is(box, "mfra") || is(box, "sidx");
}

// The complete top-level boxes from the start, up to the first one that runs past the end
// or is damage (a write that did not reach the disk): what follows is not the file's.
std::vector<Box> top_level_boxes(File& file, int64_t fileBytes)
{
    std::vector<Box> boxes;
    for (const Box& box : ChildBoxes(file, 0, fileBytes)) {
        if (!has_box_type(box)) {
            break;
        }
        boxes.push_back(box);
    }
    return boxes;
}

// Where the classic file's moov goes in a fragmented file that kept room for it.
struct Room {
    const Box* ftyp = nullptr;  // the file's ftyp
    bool ftypFirst = false;     // at 0 already; else the room comes first and ftyp after it
    int64_t start = 0;          // of the moov: ftyp's size from the start
    int64_t end = 0;            // the first box after the room
    size_t initMoov = 0;
};

// The room of a fragmented file: free boxes after ftyp, or before it (older releases wrote
// ftyp with the first fragment, after the room); after a finish of an older release was
// interrupted, ftyp at the front and again behind the room.
bool find_room(File& file, const std::vector<Box>& boxes, Room& room)
{
    size_t i = 0;
    if (is(boxes[0], "free") && is(boxes[1], "ftyp")) {
        room.ftyp = &boxes[1];
        room.start = boxes[1].end - boxes[1].start;
        room.end = boxes[0].end;
        i = 2;
    } else if (is(boxes[0], "ftyp")) {
        room.ftyp = &boxes[0];
        room.ftypFirst = true;
        room.start = boxes[0].end;
        for (i = 1; i < boxes.size() && is_free_space(boxes[i]); ++i) {
        }
        room.end = i < boxes.size() ? boxes[i].start : room.start;
        if (i < boxes.size() && is(boxes[i], "ftyp")) {
            if (read_whole_box(file, boxes[i]) != read_whole_box(file, boxes[0])) {
                return false;
            }
            ++i;
        }
    } else {
        return false;
    }
    room.initMoov = i;
    return i < boxes.size() && is(boxes[i], "moov") && has_mvex(file, boxes[i]) && room.end > room.start;
}

// The steps that finish a fragmented file with room: 1 with them, 0 to decline, -errno.
int finishing_steps(File& file, const std::vector<Box>& boxes, int64_t fileBytes, std::vector<FinishStep>& steps)
{
    Room room;
    if (!find_room(file, boxes, room)) {
        return 0;
    }
    for (size_t i = room.initMoov + 1; i < boxes.size(); ++i) {
        if (!fragment_only(boxes[i]) && !is(boxes[i], "mdat") && !is_free_space(boxes[i])) {
            return 0;  // something the fragments do not account for
        }
    }
    const std::vector<unsigned char> ftyp = read_whole_box(file, *room.ftyp);
    FragmentIndex index;
    const int indexed = read_fragment_index(file, index);
    if (indexed <= 0 || ftyp.empty() || index.ftyp != ftyp) {
        return indexed < 0 ? indexed : 0;
    }
    // The samples stay where the fragments put them: chunk offsets are file positions.
    std::vector<std::vector<uint64_t>> offsets(index.tracks.size());
    for (size_t t = 0; t < index.tracks.size(); ++t) {
        for (const IndexedChunk& chunk : index.tracks[t].chunks) {
            offsets[t].push_back(static_cast<uint64_t>(chunk.offset));
        }
    }
    const std::vector<unsigned char> moov = classic_moov(index, offsets);
    const int64_t mdatAt = room.start + static_cast<int64_t>(moov.size());
    if (moov.size() < kCommitBytes || mdatAt > fileBytes) {
        return 0;
    }
    const std::vector<unsigned char> mdat = header_to_end(static_cast<uint64_t>(fileBytes - mdatAt), "mdat");
    if (mdatAt + static_cast<int64_t>(mdat.size()) > room.end) {
        return 0;  // the moov does not fit
    }
    steps.clear();
    if (room.ftypFirst) {
        // One free box over the whole room, its payload beginning with zeros (a finish of an
        // older release may have left boxes there).
        std::vector<unsigned char> whole = header_to_end(static_cast<uint64_t>(room.end - room.start), "free");
        whole.resize(kCommitBytes, 0);
        std::vector<unsigned char> there(kCommitBytes);
        if (const int read = file.read_at(room.start, there.data(), there.size())) {
            return read;
        }
        if (there != whole) {
            steps.push_back({{{room.start, whole}}});
        }
    }
    PositionedWrite hidden{room.start + static_cast<int64_t>(kCommitBytes),
                           std::vector<unsigned char>(moov.begin() + kCommitBytes, moov.end())};
    hidden.bytes.insert(hidden.bytes.end(), mdat.begin(), mdat.end());
    steps.push_back({{hidden}});
    PositionedWrite commit{room.ftypFirst ? room.start : 0, {}};
    if (!room.ftypFirst) {
        commit.bytes = ftyp;
    }
    commit.bytes.insert(commit.bytes.end(), moov.begin(), moov.begin() + kCommitBytes);
    steps.push_back({{commit}});
    return 1;
}

// A classic moov in front committed by an older release, with its mask or fragment boxes
// still after it: one mdat over everything after the moov, and the mask made free space.
// 1 with the step, 0 when there is nothing to complete (or the moov does not index what is
// in the file, which the classic check repairs), -errno.
int completing_step(File& file, const std::vector<Box>& boxes, int64_t fileBytes, std::vector<FinishStep>& steps)
{
    const Box& moov = boxes[1];
    Box mvex;
    const bool masked = find_child(file, moov, "mvex", mvex);
    if (masked && !is_masking_mvex(file, mvex)) {
        return 0;  // a fragmented file without room
    }
    bool leftover = false;
    for (size_t i = 2; i < boxes.size(); ++i) {
        leftover = leftover || fragment_only(boxes[i]) || is(boxes[i], "moov") || is(boxes[i], "ftyp");
    }
    if (!masked && !leftover) {
        return 0;
    }
    FragmentIndex classic;
    const int read = read_classic_index(file, classic);
    if (read <= 0 || !index_within(classic, fileBytes)) {
        return read < 0 ? read : 0;
    }
    FinishStep step;
    const bool covered = boxes.size() == 3 && is(boxes[2], "mdat") && boxes[2].start == moov.end;
    const std::vector<unsigned char> mdat = header_to_end(static_cast<uint64_t>(fileBytes - moov.end), "mdat");
    if (!covered) {
        if (moov.end + static_cast<int64_t>(mdat.size()) > fileBytes) {
            return 0;
        }
        step.writes.push_back({moov.end, mdat});
    }
    if (masked) {
        PositionedWrite free{mvex.start, header_to_end(static_cast<uint64_t>(mvex.end - mvex.start), "free")};
        free.bytes.resize(static_cast<size_t>(mvex.end - mvex.start), 0);
        step.writes.push_back(std::move(free));
    }
    steps.push_back(std::move(step));
    return 1;
}

class Fdatasync final : public Barrier {
public:
    explicit Fdatasync(int fd) : fd(fd) {}
    int wait() override
    {
        while (::fdatasync(fd) != 0) {
            if (errno != EINTR) {
                return -errno;
            }
        }
        return 0;
    }

private:
    int fd;
};

}  // namespace

int plan_in_place_finish(File& file, std::vector<FinishStep>& steps)
{
    steps.clear();
    const int64_t fileBytes = file.size();
    if (fileBytes < 0) {
        return static_cast<int>(fileBytes);
    }
    const std::vector<Box> boxes = top_level_boxes(file, fileBytes);
    if (boxes.size() < 2) {
        return 0;
    }
    const int planned = is(boxes[0], "ftyp") && is(boxes[1], "moov")
                            ? completing_step(file, boxes, fileBytes, steps)
                            : boxes.size() < 3 ? 0 : finishing_steps(file, boxes, fileBytes, steps);
    if (planned <= 0) {
        steps.clear();
    }
    return planned;
}

int finish_in_place(File& file, Barrier& barrier, int writeLimit)
{
    std::vector<FinishStep> steps;
    if (const int planned = plan_in_place_finish(file, steps); planned <= 0) {
        return planned;
    }
    int written = 0;
    for (const FinishStep& step : steps) {
        for (const PositionedWrite& w : step.writes) {
            if (writeLimit >= 0 && written == writeLimit) {
                return 1;
            }
            if (const int ret = file.write_at(w.at, w.bytes.data(), w.bytes.size())) {
                return ret;
            }
            ++written;
        }
        if (const int synced = barrier.wait()) {
            return synced;
        }
    }
    return 1;
}

int finish_in_place(const std::string& path, int writeLimit)
{
    FdFile file;
    const int opened = file.open(path, O_RDWR);
    if (opened != 0) {
        // A file that needs no write may be read-only.
        FdFile readOnly;
        std::vector<FinishStep> steps;
        if (readOnly.open(path, O_RDONLY) != 0) {
            return opened;
        }
        const int planned = plan_in_place_finish(readOnly, steps);
        return planned <= 0 ? planned : opened;
    }
    Fdatasync barrier(file.fd());
    const int finished = finish_in_place(file, barrier, writeLimit);
    const int closed = file.close();
    return finished >= 0 && closed < 0 ? closed : finished;
}
