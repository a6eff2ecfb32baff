/*
 * Turns a fragmented file into ftyp, moov and a single mdat in a second file. The fragment index
 * gives the byte spans that hold samples and the chunks of each track; the spans are laid end to
 * end as the mdat payload, and chunk offsets are recomputed for that layout. Whatever can decline
 * is settled before the temporary is opened, so a result of 0 leaves it untouched. A write or copy
 * failure after that leaves a partly written temporary to the caller.
 */
#include "finish/fragments_to_classic.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "finish/fd_file.h"
#include "mp4/classic_moov.h"
#include "mp4/fragment_index.h"

namespace {

int copy_by_reading(FdFile& in, int64_t inOffset, FdFile& out, int64_t outOffset, int64_t bytes)
{
    std::vector<char> buffer(static_cast<size_t>(bytes < (1 << 20) ? bytes : (1 << 20)));
    while (bytes > 0) {
        const size_t chunk = static_cast<size_t>(bytes < int64_t(buffer.size()) ? bytes : int64_t(buffer.size()));
        if (const int ret = in.read_at(inOffset, buffer.data(), chunk)) {
            return ret;
        }
        if (const int ret = out.write_at(outOffset, buffer.data(), chunk)) {
            return ret;
        }
        inOffset += static_cast<int64_t>(chunk);
        outOffset += static_cast<int64_t>(chunk);
        bytes -= static_cast<int64_t>(chunk);
    }
    return 0;
}

int write_all(FdFile& out, const std::vector<unsigned char>& bytes, int64_t at)
{
    return out.write_at(at, bytes.data(), bytes.size());
}

std::vector<unsigned char> mdat_header(uint64_t payload)
{
    std::vector<unsigned char> h;
    auto put = [&h](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) {
            h.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
    };
    // The size counts its own header, so 4294967287 is the largest payload for the 8-byte form;
    // beyond it the size field holds 1 and the real size follows the type in 8 bytes.
    if (payload + 8 <= UINT32_MAX) {
        put(payload + 8, 4);
        h.insert(h.end(), {'m', 'd', 'a', 't'});
    } else {
        put(1, 4);
        h.insert(h.end(), {'m', 'd', 'a', 't'});
        put(payload + 16, 8);
    }
    return h;
}

}  // namespace

int copy_bytes(FdFile& in, int64_t inOffset, FdFile& out, int64_t outOffset, int64_t bytes)
{
    while (bytes > 0) {
        loff_t from = inOffset;
        loff_t to = outOffset;
        const ssize_t n = ::copy_file_range(in.fd(), &from, out.fd(), &to, static_cast<size_t>(bytes), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            // Continues from the current offsets, so bytes the kernel already copied are not
            // copied again.
            return copy_by_reading(in, inOffset, out, outOffset, bytes);
        }
        if (n <= 0) {
            return n < 0 ? -errno : -EIO;  // 0: the source ended early
        }
        inOffset += n;
        outOffset += n;
        bytes -= n;
    }
    return 0;
}

int write_classic_from_fragments(const std::string& path, const std::string& temporary)
{
    FdFile in;
    if (const int opened = in.open(path, O_RDONLY)) {
        return opened;
    }
    FragmentIndex index;
    if (const int indexed = read_fragment_index(in, index); indexed <= 0) {
        return indexed;
    }
    return write_classic_copy(in, index, temporary);
}

int write_classic_copy(FdFile& in, const FragmentIndex& index, const std::string& temporary)
{
    int64_t payload = 0;
    for (const ByteSpan& span : index.spans) {
        payload += span.bytes;
    }
    // Where each span lands in the mdat's payload, then each chunk within its span.
    std::vector<int64_t> spanAt;
    spanAt.reserve(index.spans.size());
    int64_t landing = 0;
    for (const ByteSpan& span : index.spans) {
        spanAt.push_back(landing);
        landing += span.bytes;
    }
    std::vector<std::vector<int64_t>> chunkInPayload(index.tracks.size());
    for (size_t t = 0; t < index.tracks.size(); ++t) {
        size_t s = 0;
        for (const IndexedChunk& chunk : index.tracks[t].chunks) {
            // s only moves forward, so a track's chunks must not go back to an earlier span; such
            // a chunk, or one in a gap or after the last span, declines the file.
            while (s < index.spans.size() && chunk.offset >= index.spans[s].offset + index.spans[s].bytes) {
                ++s;
            }
            if (s == index.spans.size() || chunk.offset < index.spans[s].offset) {
                return 0;
            }
            // With spans of 100 and 50 bytes at 1000 and 2000, the second lands at 100, so a chunk
            // at 2010 becomes 110.
            chunkInPayload[t].push_back(spanAt[s] + chunk.offset - index.spans[s].offset);
        }
    }
    const std::vector<unsigned char> header = mdat_header(static_cast<uint64_t>(payload));
    // The moov's size depends on its offsets only through stco or co64: at most one more round.
    std::vector<unsigned char> moov;
    std::vector<std::vector<uint64_t>> offsets(index.tracks.size());
    // The first round builds the moov as if it took no room, to learn its size; the next shifts
    // the offsets by that size. If the larger offsets change the size, one more round follows, and
    // a size still not settled then declines.
    for (size_t size = 0, round = 0; round < 3; ++round) {
        // File position of the first payload byte: ftyp 32, moov 5000 and header 8 give 5040.
        const uint64_t mdatPayload = index.ftyp.size() + size + header.size();
        for (size_t t = 0; t < index.tracks.size(); ++t) {
            // Starts again from payload positions, or the shifts of earlier rounds would add up.
            offsets[t].assign(chunkInPayload[t].begin(), chunkInPayload[t].end());
            for (uint64_t& offset : offsets[t]) {
                offset += mdatPayload;
            }
        }
        moov = classic_moov(index, offsets);
        if (moov.empty()) {
            return 0;
        }
        if (moov.size() == size) {
            break;
        }
        size = moov.size();
        if (round == 2) {
            return 0;
        }
    }

    FdFile out;
    if (const int opened = out.open(temporary, O_WRONLY | O_CREAT | O_TRUNC)) {
        return opened;
    }
    int ret = write_all(out, index.ftyp, 0);
    int64_t at = static_cast<int64_t>(index.ftyp.size());
    if (ret == 0) {
        ret = write_all(out, moov, at);
        at += static_cast<int64_t>(moov.size());
    }
    if (ret == 0) {
        ret = write_all(out, header, at);
        at += static_cast<int64_t>(header.size());
    }
    // Spans must go out in the order spanAt was summed, or the chunk offsets point at other bytes.
    for (size_t s = 0; ret == 0 && s < index.spans.size(); ++s) {
        ret = copy_bytes(in, index.spans[s].offset, out, at, index.spans[s].bytes);
        at += index.spans[s].bytes;
    }
    // Closed even after a failure, but the earlier error wins.
    if (const int closed = out.close(); ret == 0) {
        ret = closed;
    }
    return ret < 0 ? ret : 1;
}
