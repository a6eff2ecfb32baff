// The timestamps libavformat's RTSP reader gives the packets of a camera, for the packets the
// camera reader of our own hands the writer: the same presentation times (each stream's RTP
// clock from its origin, and once sender reports came, with more than one stream, tied to
// wall-clock time as libavformat ties them), the same decoding times (guessed from the
// presentation times of the last pictures, as many as the stream reorders) and the same
// durations. Files then come out the same whichever reader read the camera.
#ifndef VDZ_MEDIA_RTP_TIMESTAMPS_H
#define VDZ_MEDIA_RTP_TIMESTAMPS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

// Presentation times of every stream of one session.
class RtpPresentationClocks {
public:
    struct Stream {
        AVRational timeBase{1, 90000};
        std::optional<uint32_t> playRtpTime;  // RTP-Info's rtptime: the stream's origin
    };
    // playStartMicros: where PLAY's answer says play began.
    RtpPresentationClocks(const std::vector<Stream>& streams, std::optional<int64_t> playStartMicros);

    // The pts of a packet of the stream with this RTP timestamp, in the stream's time base.
    int64_t pts(size_t stream, uint32_t rtpTimestamp);
    // A sender report of the stream (NTP time in 32.32 seconds, and its RTP time).
    void senderReport(size_t stream, uint64_t ntpTime, uint32_t rtpTimestamp);

private:
    static constexpr int64_t kNone = INT64_MIN;
    struct Clock {
        AVRational timeBase{1, 90000};
        uint32_t base = 0;  // 0: not yet known, as libavformat has it
        uint32_t last = 0;
        int64_t unwrapped = 0;
        int64_t rangeOffset = 0;
        int64_t firstNtp = kNone;
        int64_t lastNtp = kNone;
        uint32_t lastReportRtp = 0;
        int64_t reportOffset = 0;
    };
    std::vector<Clock> clocks;
};

// Decoding times of one video stream, from its presentation times: with no reordering the
// same, otherwise the earliest of the last (reorder + 1); a B picture in a stream said not to
// reorder makes it reorder by one from then on. None for the first `reorder` pictures.
class DecodeTimestamps {
public:
    explicit DecodeTimestamps(int reorder);
    int64_t dts(int64_t pts, bool bPicture);

private:
    static constexpr int kMaxReorder = 16;
    int reorder;
    std::array<int64_t, kMaxReorder + 1> recent;
};

// The duration libavformat gives each picture: one frame at the rate the stream's parameter
// sets name (frameRate), else at the rate its timestamps came at (observedRate); 0 when
// neither is known. In the stream's time base.
int64_t frame_duration(AVRational timeBase, AVRational frameRate, AVRational observedRate);

// The frame rate a stream's first presentation times show: the smallest step between them
// in order, as a rate; {0, 1} with fewer than two distinct times.
AVRational observed_frame_rate(AVRational timeBase, std::vector<int64_t> pts);

#endif
