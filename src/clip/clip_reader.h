// A clip as bytes on demand: its size known once planned, any range of it made from the
// plan, its tables from each file's own index, its media data read from the files where it
// lies. Nothing of the clip is written anywhere; what it keeps in memory does not grow with
// its length beyond about a kilobyte a file.
#ifndef VDZ_CLIP_CLIP_READER_H
#define VDZ_CLIP_CLIP_READER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "clip/clip_layout.h"
#include "clip/clip_plan.h"
#include "finish/fd_file.h"
#include "mp4/movie_samples.h"

class ClipReader {
public:
    explicit ClipReader(ClipPlan plan);

    int64_t size() const { return layout.size; }
    const ClipPlan& plan() const { return plan_; }

    // Copies the clip's bytes [offset, offset + length) into buffer: the count copied (less
    // than length only at the clip's end), or -errno: -ENOENT when a file has gone, -ESTALE
    // when one was replaced or rewritten since the plan, another when a read failed. Calls
    // from several threads take turns.
    int64_t read(int64_t offset, void* buffer, size_t length);

private:
    int piece_bytes(size_t index, int64_t from, unsigned char* out, size_t length);
    int table(size_t index, const std::vector<unsigned char>*& bytes);
    int source(size_t file, FdFile*& fd);

    ClipPlan plan_;
    ClipLayout layout;
    std::mutex mutex;
    // The file whose samples were read last, for its parts' tables, and the last table made.
    size_t moviePart = SIZE_MAX;
    MovieSamples movie;
    size_t tablePiece = SIZE_MAX;
    std::vector<unsigned char> tableBytes;
    // The files opened last, most recent first: a few descriptors whatever the clip's length.
    struct OpenSource {
        size_t file;
        std::unique_ptr<FdFile> fd;
    };
    std::deque<OpenSource> sources;
};

#endif
