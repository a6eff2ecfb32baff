/*
 * Turns 32-bit RTP timestamps into 64-bit pts, and pts into dts, durations and frame rates. A
 * stream's pts counts from its own origin until a sender report ties it to wall-clock time; the
 * first report of the session sets the origin for the other streams as well. Both clocks and
 * decoding times keep state from call to call, so reports and packets must be passed in the order
 * they arrived.
 */
#include "media/rtp_timestamps.h"

#include <algorithm>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

RtpPresentationClocks::RtpPresentationClocks(const std::vector<Stream>& streams,
                                             std::optional<int64_t> playStartMicros)
{
    for (const Stream& stream : streams) {
        Clock clock;
        clock.timeBase = stream.timeBase;
        clock.base = stream.playRtpTime.value_or(0);
        if (playStartMicros) {
            clock.rangeOffset = av_rescale_q(*playStartMicros, AV_TIME_BASE_Q, stream.timeBase);
        }
        clocks.push_back(clock);
    }
}

int64_t RtpPresentationClocks::pts(size_t stream, uint32_t rtpTimestamp)
{
    Clock& c = clocks[stream];
    if (c.lastNtp != kNone && clocks.size() > 1) {
        // On wall-clock time from the first sender report of the session on.
        const int32_t sinceReport = static_cast<int32_t>(rtpTimestamp - c.lastReportRtp);
        // NTP times count 2^-32 seconds, hence the shift: reports two seconds apart add 180000
        // ticks in a 1/90000 time base.
        const int64_t addend = av_rescale(c.lastNtp - c.firstNtp, c.timeBase.den, static_cast<int64_t>(c.timeBase.num) << 32);
        return c.rangeOffset + c.reportOffset + addend + sinceReport;
    }
    if (c.base == 0) {
        c.base = rtpTimestamp;
    }
    // Within 2^31 of the last, either way; the first may be anything.
    if (c.last == 0) {
        c.unwrapped += rtpTimestamp;
    } else {
        // The signed 32-bit difference carries the count over a wrap: from 0xFFFFFF00 to 0x100 is
        // a step of 512.
        c.unwrapped += static_cast<int32_t>(rtpTimestamp - c.last);
    }
    c.last = rtpTimestamp;
    return c.unwrapped + c.rangeOffset - c.base;
}

void RtpPresentationClocks::senderReport(size_t stream, uint64_t ntpTime, uint32_t rtpTimestamp)
{
    Clock& c = clocks[stream];
    c.lastNtp = static_cast<int64_t>(ntpTime);
    c.lastReportRtp = rtpTimestamp;
    if (c.firstNtp != kNone) {
        return;
    }
    c.firstNtp = c.lastNtp;
    if (c.base == 0) {
        c.base = rtpTimestamp;
    }
    c.reportOffset = static_cast<int32_t>(rtpTimestamp - c.base);
    // The other streams take this report's wall-clock time as their origin too, so that all
    // of them are in step once their own reports come.
    for (Clock& other : clocks) {
        if (other.firstNtp == kNone) {
            other.firstNtp = c.firstNtp;
            // An offset of 9000 ticks at 1/90000 is 0.1 s, so a stream at 1/8000 gets 800.
            other.reportOffset = av_rescale_q(c.reportOffset, c.timeBase, other.timeBase);
        }
    }
}

DecodeTimestamps::DecodeTimestamps(int reorder) : reorder(std::clamp(reorder, 0, kMaxReorder + 1))
{
    recent.fill(AV_NOPTS_VALUE);
}

int64_t DecodeTimestamps::dts(int64_t pts, bool bPicture)
{
    if (bPicture && reorder == 0) {
        reorder = 1;
    }
    // The constructor clamps a larger reorder to kMaxReorder + 1, which ends here: such a stream
    // gets no dts.
    if (pts == AV_NOPTS_VALUE || reorder > kMaxReorder) {
        return AV_NOPTS_VALUE;
    }
    // Kept in order, the earliest first: the new one goes in at the front and moves up.
    recent[0] = pts;
    // AV_NOPTS_VALUE sorts below real times, so empty slots come out first. With reorder 1, pts 0,
    // 7200, 3600 give none, 0, 3600.
    for (int i = 0; i < reorder && recent[i] > recent[i + 1]; ++i) {
        std::swap(recent[i], recent[i + 1]);
    }
    return recent[0];
}

int64_t frame_duration(AVRational timeBase, AVRational frameRate, AVRational observedRate)
{
    const AVRational rate = frameRate.num > 0 && frameRate.den > 0 ? frameRate : observedRate;
    if (rate.num <= 0 || rate.den <= 0 || timeBase.num <= 0 || timeBase.den <= 0) {
        return 0;
    }
    return av_rescale_rnd(1, static_cast<int64_t>(rate.den) * timeBase.den, static_cast<int64_t>(rate.num) * timeBase.num,
                          AV_ROUND_DOWN);
}

AVRational observed_frame_rate(AVRational timeBase, std::vector<int64_t> pts)
{
    // Reordered pictures arrive out of display order. Sorted, 0, 7200, 3600 have a smallest step
    // of 3600, which is 25 frames a second at 1/90000.
    std::sort(pts.begin(), pts.end());
    int64_t step = 0;
    for (size_t i = 1; i < pts.size(); ++i) {
        const int64_t d = pts[i] - pts[i - 1];
        if (d > 0 && (step == 0 || d < step)) {
            step = d;
        }
    }
    AVRational rate{0, 1};
    if (step > 0 && timeBase.num > 0) {
        av_reduce(&rate.num, &rate.den, timeBase.den, step * timeBase.num, INT32_MAX);
    }
    return rate;
}
