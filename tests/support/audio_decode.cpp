/*
 * Turns compressed audio packets into one run of float samples from the first channel, counting
 * errors and timestamp gaps on the way. The constructor opens a decoder or throws; each packet
 * then goes through decode, after which receive drains the ready frames and append adds them to
 * out_. finish belongs after the last packet, since a decoder may hold frames back until it is
 * flushed. Gaps are measured in samples at the first frame's rate, with nextPts_ carrying the
 * expected start from frame to frame.
 */
#include "audio_decode.h"

#include <cstdlib>
#include <stdexcept>

extern "C" {
#include <libavutil/avutil.h>
}

#include "media/ffmpeg_compat.h"

#if VDZ_HAVE_CH_LAYOUT
#define VDZ_TEST_FRAME_CHANNELS(frame) ((frame)->ch_layout.nb_channels)
#else
#define VDZ_TEST_FRAME_CHANNELS(frame) ((frame)->channels)
#endif

namespace {

// Sample i of the first channel, full scale 1.
float firstChannelSample(const AVFrame* frame, int i)
{
    const auto format = static_cast<AVSampleFormat>(frame->format);
    // Planar formats give each channel its own buffer; packed ones interleave them, so with 2
    // channels sample 3 sits at index 6.
    const int stride = av_sample_fmt_is_planar(format) ? 1 : VDZ_TEST_FRAME_CHANNELS(frame);
    const uint8_t* data = frame->extended_data[0];
    const size_t at = static_cast<size_t>(i) * static_cast<size_t>(stride);
    // Asking for the packed equivalent lets one case serve both layouts. Formats not listed read
    // as silence.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        return (data[at] - 128) / 128.0f;
    case AV_SAMPLE_FMT_S16:
        return reinterpret_cast<const int16_t*>(data)[at] / 32768.0f;
    case AV_SAMPLE_FMT_S32:
        return static_cast<float>(reinterpret_cast<const int32_t*>(data)[at] / 2147483648.0);
    case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(data)[at];
    case AV_SAMPLE_FMT_DBL:
        return static_cast<float>(reinterpret_cast<const double*>(data)[at]);
    default:
        return 0;
    }
}

}  // namespace

AudioDecoder::AudioDecoder(const AVCodecParameters* parameters, AVRational timeBase) : timeBase_(timeBase)
{
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) {
        throw std::runtime_error(std::string("no decoder for ") + avcodec_get_name(parameters->codec_id));
    }
    context_ = avcodec_alloc_context3(codec);
    if (!context_ || avcodec_parameters_to_context(context_, parameters) < 0) {
        // The destructor does not run when a constructor throws, so each failure path frees the
        // context itself.
        avcodec_free_context(&context_);
        throw std::runtime_error("cannot set up the audio decoder");
    }
    context_->pkt_timebase = timeBase;
    if (avcodec_open2(context_, codec, nullptr) < 0) {
        avcodec_free_context(&context_);
        throw std::runtime_error(std::string("cannot open the ") + codec->name + " decoder");
    }
    frame_ = av_frame_alloc();
    if (!frame_) {
        avcodec_free_context(&context_);
        throw std::runtime_error("out of memory");
    }
    out_.ok = true;
    out_.codec = parameters->codec_id;
}

AudioDecoder::~AudioDecoder()
{
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

void AudioDecoder::decode(const AVPacket* packet)
{
    out_.packets++;
    if (avcodec_send_packet(context_, packet) < 0) {
        out_.errors++;
        return;
    }
    receive();
}

void AudioDecoder::finish()
{
    // A null packet starts draining; the decoder takes no further packets after it.
    if (avcodec_send_packet(context_, nullptr) >= 0) {
        receive();
    }
}

void AudioDecoder::receive()
{
    int status;
    while ((status = avcodec_receive_frame(context_, frame_)) >= 0) {
        append(frame_);
        av_frame_unref(frame_);
    }
    // EAGAIN (more input needed) and EOF (fully drained) are the normal ends of the loop.
    if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) {
        out_.errors++;
    }
}

void AudioDecoder::append(const AVFrame* frame)
{
    const int64_t pts = frame->best_effort_timestamp;
    if (out_.samples.empty()) {
        out_.rate = frame->sample_rate;
        firstFrameSamples_ = frame->nb_samples;
        out_.firstSeconds = pts == AV_NOPTS_VALUE ? 0 : static_cast<double>(pts) * av_q2d(timeBase_);
    }
    // The size most frames have: the first may be trimmed, the last cut short.
    if (++frameSizes_[frame->nb_samples] > frameSizes_[out_.frameSamples]) {
        out_.frameSamples = frame->nb_samples;
    }
    if (pts != AV_NOPTS_VALUE && out_.rate > 0) {
        const int64_t at = av_rescale_q(pts, timeBase_, AVRational{1, out_.rate});
        // With a first frame of 1024 samples, an offset of 255 passes and 256 counts as a gap.
        if (nextPts_ != AV_NOPTS_VALUE && 4 * std::llabs(at - nextPts_) >= firstFrameSamples_) {
            // Holds at the second frame, when only the first is stored. If 960 samples from time 0
            // are followed by a frame at 648, the start moves to -312 samples.
            if (out_.samples.size() == static_cast<size_t>(firstFrameSamples_)) {
                // The first frame of a decoder that starts without the codec's header (Opus
                // from RTP) overlaps the next by the codec's delay: the later frames say
                // where the sound is.
                out_.firstSeconds = static_cast<double>(at - firstFrameSamples_) / out_.rate;
            } else if (out_.timestampGaps++ == 0) {
                out_.firstGapSeconds = static_cast<double>(nextPts_) / out_.rate;
                // Positive when sound is missing, negative when frames overlap.
                out_.firstGapSamples = at - nextPts_;
            }
        }
        // Continues from this frame's own timestamp, so one lasting jump is counted once.
        nextPts_ = at + frame->nb_samples;
    }
    // Gaps are not filled with silence, so after one a sample's index no longer gives its stream
    // time.
    for (int i = 0; i < frame->nb_samples; i++) {
        out_.samples.push_back(firstChannelSample(frame, i));
    }
}
