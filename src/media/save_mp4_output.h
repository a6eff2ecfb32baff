// What the recorder needs of the output side beyond the exported functions.
#ifndef VDZ_MEDIA_SAVE_MP4_OUTPUT_H
#define VDZ_MEDIA_SAVE_MP4_OUTPUT_H

#include <cstdint>

#include "vodevidedazod.h"

struct AVCodecParameters;
struct AVFormatContext;
struct AVIOContext;

// The muxer flags of a recording's files: fragments while a file grows, so that a crash
// leaves it playable, with the init moov delayed to the first fragment, when the first
// timestamps (B-frames) are known. A file opened with exactly these keeps room at its front
// for the classic index, which its close writes in place.
constexpr char kRecordingMovflags[] = "frag_keyframe+empty_moov+default_base_moof+delay_moov";

// Closing a file with the answer close_output cannot give: whether the file was written
// whole. After any failed write FFmpeg writes nothing more, so such a file has no index and
// no player opens it. Writes the trailer and closes the file (nothing when none is open). Negative when the
// trailer or the close failed. refused, when given, receives how many packets the muxer refused in
// the file (the count it prints).
int32_t finish_output(OutputWrapper* output, int64_t* refused = nullptr);

// Bytes to keep free at the front of a file for its classic index (a free box the close
// writes the index into, in place; mp4/index_size.h), for the streams of out (from in's,
// where given, which know their frame rate) and a file of about segmentSeconds (0: a host's
// own, 60 s).
int64_t classic_index_room(const AVFormatContext* out, int32_t segmentSeconds, const AVFormatContext* in);
// Writes that room as a free box through pb, right after the header. 0 or an AVERROR.
int write_index_room(AVIOContext* pb, int64_t bytes);

// The streams the recorder converts before they reach a file: per input stream, the
// parameters its packets are written with (null: the input's own).
struct ConvertedStreams {
    const AVCodecParameters* parameters[VDZ_MAX_STREAMS] = {};
};

// open_output for a file the recorder cuts after about segmentSeconds: the room kept for
// the classic index at the front is sized for it, and the streams in converted, when
// given, are written with their conversion's parameters. Written to fd when one is given
// (open on the output's path for reading and writing; the caller keeps it and closes it),
// else to the file the path names, created or truncated.
int32_t open_segment_output(OutputWrapper* output, int32_t segmentSeconds, const ConvertedStreams* converted,
                            int fd = -1);
// How many writes reached the output's file so far: the count moves whenever its bytes change.
int64_t output_writes(const OutputWrapper* output);

#endif
