// When a file ends, and why: the segment writer's one cut rule, kept apart from the queue and
// the muxer so that it can be tried on made-up packet sequences.
#ifndef VDZ_RECORDER_FILE_CUT_H
#define VDZ_RECORDER_FILE_CUT_H

#include <cstdint>

#include "recorder/video_timeline.h"
#include "vodevidedazod.h"

enum class FileEnd {
    None,               // the file goes on
    KeyframePastLimit,  // a video keyframe after the segment length opens the next file
    Stall,              // past the segment length, nothing came within the look-ahead window
    EndOfQueue,         // the end marker: the recording is over
    Stop,               // the recording was told to stop
    WriteFailed,        // the muxer refused to go on with this file
    TimestampJump,      // the video's timestamps went back, or far ahead: a new origin is needed
};

const char* file_end_name(FileEnd end);

// What the writer took from the queue while writing a file.
struct QueueTake {
    enum Kind { Packet, EndMarker, Nothing } kind = Nothing;  // Nothing: the window passed empty
    const AVPacketWrapper* packet = nullptr;

    static QueueTake of(const AVPacketWrapper* packet) { return {packet ? Packet : EndMarker, packet}; }
};

// Where a stop stands. A stopped recording still writes what it had read before the stop, for
// a short while: only a drain that takes longer (a stalled disk) is cut short.
enum class StopState { Running, Draining, CutShort };

class FileCut {
public:
    FileCut(int32_t videoIndex, int32_t limitMs, VideoTimeline timeline = {})
        : videoIndex(videoIndex), limitMs(limitMs), timeline(timeline)
    {
    }

    // The packet the file begins with.
    void begins(const AVPacketWrapper& first) { timeline.passed(first); }
    // Whether the file ends before `next` is written, and why; when it does not, next is
    // taken to be written. While draining, a keyframe past the segment length does not cut:
    // what is left goes into this file; and a window that passes empty is the end of the
    // drain, not a stall.
    FileEnd before(const QueueTake& next, StopState stop);
    // Whether the file ends after a packet was handed to write_frame, which gave `result`.
    FileEnd written(int32_t result);
    // Past the segment length every packet is examined before it is written, and a queue that
    // stays empty for the look-ahead window is a stall.
    bool deciding() const { return pastLimit; }
    // How long the queue may stay empty past the segment length before that is a stall: a
    // camera that sends a frame a second is not stalled between two frames. Pictures reach
    // the writer a frame late (their end shows only when the next one begins).
    int64_t lookAheadMs() const;

private:
    int32_t videoIndex;
    int32_t limitMs;
    bool pastLimit = false;
    VideoTimeline timeline;
};

// segmentSeconds in milliseconds, saturated to the 32-bit range.
int32_t segment_limit_ms(int32_t segmentSeconds);

#endif
