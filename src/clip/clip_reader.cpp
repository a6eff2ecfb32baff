/*
 * Serves any byte range of a clip from its laid-out pieces: read finds the piece holding the
 * offset and goes on from piece to piece, copying literals from memory, cutting tables rebuilt out
 * of a source file's index, or reading media straight from the source file. The last index, the
 * last table and a few open files are kept between calls. They have no guard of their own, so the
 * helpers must run under the lock that read takes.
 */
#include "clip/clip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Files kept open at once; opening a fifth closes the one unused longest.
constexpr size_t kOpenSources = 4;

}  // namespace

// The layout is made from plan_, as the parameter has been moved from; this needs plan_ declared
// before layout in the class.
ClipReader::ClipReader(ClipPlan plan) : plan_(std::move(plan)), layout(lay_out_clip(plan_)) {}

int64_t ClipReader::read(int64_t offset, void* buffer, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (offset < 0) {
        return -EINVAL;
    }
    unsigned char* out = static_cast<unsigned char*>(buffer);
    int64_t done = 0;
    // The first piece that ends past offset.
    auto it = std::upper_bound(layout.pieces.begin(), layout.pieces.end(), offset,
                               [](int64_t at, const ClipPiece& p) { return at < p.at + p.bytes; });
    for (size_t i = static_cast<size_t>(it - layout.pieces.begin()); i < layout.pieces.size() && size_t(done) < length;
         ++i) {
        const ClipPiece& piece = layout.pieces[i];
        // With pieces [0, 10) and [10, 30), a read of 5 bytes at offset 8 takes 2 bytes from 8 in
        // the first, then 3 bytes from 0 in the second.
        const int64_t from = offset + done - piece.at;
        const size_t n = static_cast<size_t>(std::min<int64_t>(piece.bytes - from, int64_t(length) - done));
        if (const int ret = piece_bytes(i, from, out + done, n)) {
            return ret;
        }
        done += static_cast<int64_t>(n);
    }
    return done;
}

int ClipReader::piece_bytes(size_t index, int64_t from, unsigned char* out, size_t length)
{
    const ClipPiece& piece = layout.pieces[index];
    switch (piece.kind) {
    case ClipPiece::kLiteral:
        std::memcpy(out, layout.literals.data() + piece.from + from, length);
        return 0;
    case ClipPiece::kTable: {
        const std::vector<unsigned char>* bytes = nullptr;
        if (const int ret = table(index, bytes)) {
            return ret;
        }
        std::memcpy(out, bytes->data() + from, length);
        return 0;
    }
    case ClipPiece::kSpan: {
        FdFile* fd = nullptr;
        if (const int ret = source(plan_.parts[piece.part].file, fd)) {
            return ret;
        }
        return fd->read_at(piece.from + from, out, length);
    }
    }
    return -EINVAL;
}

int ClipReader::table(size_t index, const std::vector<unsigned char>*& bytes)
{
    const ClipPiece& piece = layout.pieces[index];
    if (tablePiece != index) {
        // Forgotten before the work, so that a failure below cannot leave an old table passing for
        // this one.
        tablePiece = SIZE_MAX;
        if (moviePart != piece.part) {
            moviePart = SIZE_MAX;
            if (const int ret = reread_clip_file(plan_.files[plan_.parts[piece.part].file], movie)) {
                return ret;
            }
            moviePart = piece.part;
        }
        const ClipFilePart& filePart = plan_.parts[piece.part];
        const ClipTrackPart& part = filePart.tracks[piece.track];
        // A track of -1 becomes the largest size_t here and fails the range test below.
        const size_t fileTrack = static_cast<size_t>(part.fileTrack);
        // The file must still hold the samples the plan took, where they were.
        if (fileTrack >= movie.tracks.size() || movie.tracks[fileTrack].samples.size() < part.last ||
            movie.tracks[fileTrack].samples[part.first].offset != part.firstOffset) {
            return -ESTALE;
        }
        tableBytes = part_table(piece.table, plan_.tracks[piece.track], part, filePart, movie.tracks[fileTrack],
                                layout.mdatPayloadAt, plan_.largeOffsets);
        // The layout has already fixed the size of each piece, so a table of another length would
        // not fit the bytes around it.
        if (static_cast<int64_t>(tableBytes.size()) != piece.bytes) {
            return -ESTALE;
        }
        tablePiece = index;
    }
    bytes = &tableBytes;
    return 0;
}

int ClipReader::source(size_t file, FdFile*& fd)
{
    for (auto it = sources.begin(); it != sources.end(); ++it) {
        if (it->file == file) {
            if (it != sources.begin()) {
                // Moved out first, since erase destroys the entry and invalidates the iterator.
                OpenSource found = std::move(*it);
                sources.erase(it);
                sources.push_front(std::move(found));
            }
            fd = sources.front().fd.get();
            return 0;
        }
    }
    const ClipFile& planned = plan_.files[file];
    auto opened = std::make_unique<FdFile>();
    if (const int ret = opened->open(planned.path, O_RDONLY | O_NOFOLLOW)) {
        return ret;
    }
    struct stat info {};
    // Asked of the open descriptor, not the path, so the file checked is the one read later even
    // if the path is replaced meanwhile.
    if (::fstat(opened->fd(), &info) != 0) {
        return -errno;
    }
    if (info.st_dev != planned.device || info.st_ino != planned.inode) {
        return -ESTALE;
    }
    // Room is made only once the new file has passed its checks, so a failed open costs no cached
    // descriptor.
    if (sources.size() == kOpenSources) {
        sources.pop_back();
    }
    sources.push_front({file, std::move(opened)});
    fd = sources.front().fd.get();
    return 0;
}
