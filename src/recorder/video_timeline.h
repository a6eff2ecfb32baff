// The video timestamps of one file as the writer hands packets to it: where they break off
// (a camera whose clock jumps back, or far ahead), and how far apart the frames come.
#ifndef VDZ_RECORDER_VIDEO_TIMELINE_H
#define VDZ_RECORDER_VIDEO_TIMELINE_H

#include <cstdint>

#include "vodevidedazod.h"

class VideoTimeline {
public:
    // Judges nothing: no video stream, or a rule tried without timestamps.
    VideoTimeline() = default;
    // For the input's video stream.
    explicit VideoTimeline(const InputWrapper& input);
    // For video stream videoIndex with a time base of num/den seconds.
    VideoTimeline(int32_t videoIndex, int num, int den);

    // A video packet whose dts lies before the last one's, or further ahead of it than a
    // camera that merely drops frames would send: the file cannot go on with it. Ahead is
    // judged once the frame interval is known (probed, or measured).
    bool breaks(const AVPacketWrapper& packet) const;
    // The packet goes into the file.
    void passed(const AVPacketWrapper& packet);
    // The last step between two video frames, in milliseconds; 0 while unknown.
    int64_t frameIntervalMs() const;

private:
    int32_t videoIndex = -1;
    int num = 0;
    int den = 1;
    int64_t lastDts = INT64_MIN;
    int64_t lastStep = 0;
};

#endif
