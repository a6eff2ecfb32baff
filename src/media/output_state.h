// What the media layer remembers about a file being written beyond the exported record
// (whose layout hosts build against): hung on the file's context, gone with it.
#ifndef VDZ_MEDIA_OUTPUT_STATE_H
#define VDZ_MEDIA_OUTPUT_STATE_H

#include <cstdint>

#include "vodevidedazod.h"

struct OutputState {
    // The header waits for the first keyframe, whose parameter sets configure the decoder.
    bool headerPending = false;
    bool headerFailed = false;
    // Per input stream: its stream in the file, -1 for one the file does not hold (a codec
    // MP4 cannot carry, or beyond VDZ_MAX_STREAMS); and per stream of the file, its input's.
    int outputIndex[VDZ_MAX_STREAMS];
    int inputIndex[VDZ_MAX_STREAMS];
    // Per input stream, in the input's time base: the dts of the last packet the muxer took.
    int64_t lastDts[VDZ_MAX_STREAMS];
    // Per stream beside the file's video, decided on its first packet offered to the file:
    // whether its clock is not the video's (its time lies too far from the file's start to
    // be the same clock), so that it begins at 0 on its own first packet.
    bool placed[VDZ_MAX_STREAMS];
    bool ownClock[VDZ_MAX_STREAMS];
    // Per other video stream: its packets before its own first keyframe, left out.
    int64_t heldBack[VDZ_MAX_STREAMS];
    // Packets the muxer refused (invalid timestamps); said once, when the file is closed.
    int64_t refused = 0;
    // The recorder's segment length, which sizes the room kept for the classic index; 0 when
    // the host opened the file itself.
    int32_t segmentSeconds = 0;

    OutputState();
};

// Null when the record has no open file.
OutputState* output_state(const OutputWrapper& output);

#endif
