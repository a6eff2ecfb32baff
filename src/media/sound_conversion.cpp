/*
 * Turns the G.711 streams of a probed input into AAC packets. The constructor opens one encoder
 * object per such stream and publishes the parameters its packets are written with. Each packet
 * given to convert is decoded, placed on a clock counted in samples, split into float planes and
 * encoded a frame at a time; finished packets are appended to the caller's list. Samples short of
 * a whole frame stay in the planes between calls, so flush has to come last to bring them out. A
 * stream that fails is marked and stays silent, while the others go on.
 */
#include "media/sound_conversion.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "media/ffmpeg_compat.h"
#include "media/media_message.h"
#include "media/media_records.h"
#include "media/stream_codec.h"

namespace {

// Speech at 8 kHz needs far less; a camera's microphone gives no more.
constexpr int64_t kBitsPerSecondPerChannel = 32000;

bool is_g711(AVCodecID codec)
{
    return codec == AV_CODEC_ID_PCM_ALAW || codec == AV_CODEC_ID_PCM_MULAW;
}

int channels_of(const AVFrame* frame)
{
#if VDZ_HAVE_CH_LAYOUT
    return frame->ch_layout.nb_channels;
#else
    return frame->channels;
#endif
}

// Without the newer layout API, a zero mask means the channel count has no default layout, which
// is reported as EINVAL. The newer call returns nothing, so that branch reports success.
int set_default_layout(AVCodecContext* context, int channels)
{
#if VDZ_HAVE_CH_LAYOUT
    av_channel_layout_default(&context->ch_layout, channels);
    return 0;
#else
    context->channels = channels;
    context->channel_layout = static_cast<uint64_t>(av_get_default_channel_layout(channels));
    return context->channel_layout != 0 ? 0 : AVERROR(EINVAL);
#endif
}

int copy_layout(AVFrame* frame, const AVCodecContext* context)
{
#if VDZ_HAVE_CH_LAYOUT
    return av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
#else
    frame->channels = context->channels;
    frame->channel_layout = context->channel_layout;
    return 0;
#endif
}

}  // namespace

// One G.711 stream: decoded to 16-bit samples, turned into float planes (the AAC encoder's
// only format; the one conversion of samples, a scale and a split by channel), gathered into
// the encoder's frames and encoded. The frames are timed by the samples themselves, from the
// first packet's time on: a gap in the camera's timestamps of up to a second (packets lost
// over UDP) is filled with silence, so that the sound stays in step; a longer one, or one
// back, starts the timing afresh.
class SoundEncoder {
public:
    // Also runs for an object whose open stopped halfway: each of these free functions accepts a
    // pointer that is still null.
    ~SoundEncoder()
    {
        av_packet_free(&encoded);
        av_frame_free(&frame);
        av_frame_free(&decoded);
        avcodec_free_context(&encoder);
        avcodec_free_context(&decoder);
        avcodec_parameters_free(&written);
    }

    // Negative when the decoder or the encoder cannot be opened for the stream.
    int open(const AVStream* stream)
    {
        index = stream->index;
        streamTimeBase = stream->time_base;
        rate = stream->codecpar->sample_rate;
        // A stream that states no channels counts as mono, so planes never ends up empty and
        // planes[0] can be read without a check.
        channels = std::max(1, channel_count(stream->codecpar));
        const AVCodec* g711 = avcodec_find_decoder(stream->codecpar->codec_id);
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        // The rate becomes the denominator of the encoder's time base, so zero or less is refused
        // here.
        if (!g711 || !aac || rate <= 0) {
            return AVERROR_DECODER_NOT_FOUND;
        }
        decoder = avcodec_alloc_context3(g711);
        encoder = avcodec_alloc_context3(aac);
        decoded = av_frame_alloc();
        frame = av_frame_alloc();
        encoded = av_packet_alloc();
        written = avcodec_parameters_alloc();
        if (!decoder || !encoder || !decoded || !frame || !encoded || !written) {
            return AVERROR(ENOMEM);
        }
        int ret = avcodec_parameters_to_context(decoder, stream->codecpar);
        if (ret >= 0) {
            decoder->pkt_timebase = streamTimeBase;
            ret = avcodec_open2(decoder, g711, nullptr);
        }
        if (ret < 0) {
            return ret;
        }
        encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder->sample_rate = rate;
        encoder->bit_rate = kBitsPerSecondPerChannel * channels;
        encoder->time_base = AVRational{1, rate};
        // MP4 carries the decoder's configuration in the sample description.
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The order matters: the layout must be set before the encoder opens, and opening it
        // produces the configuration bytes that are then copied into written.
        if ((ret = set_default_layout(encoder, channels)) < 0 || (ret = avcodec_open2(encoder, aac, nullptr)) < 0 ||
            (ret = avcodec_parameters_from_context(written, encoder)) < 0) {
            return ret;
        }
        planes.assign(static_cast<size_t>(channels), {});
        return 0;
    }

    const AVCodecParameters* parameters() const { return written; }

    // Decodes one packet and encodes every frame it completes. The decoder is drained until it
    // asks for more input, so it can accept the next packet. An error other than a damaged packet
    // skips the loop and is returned.
    int take(const AVPacket* packet, std::vector<std::shared_ptr<AVPacketWrapper>>& out)
    {
        int ret = avcodec_send_packet(decoder, packet);
        if (ret == AVERROR_INVALIDDATA) {
            return 0;  // a damaged packet: its time is filled when the next one comes
        }
        int64_t at = packet->pts != AV_NOPTS_VALUE ? av_rescale_q(packet->pts, streamTimeBase, encoder->time_base)
                                                   : AV_NOPTS_VALUE;
        while (ret >= 0) {
            ret = avcodec_receive_frame(decoder, decoded);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
                return 0;
            }
            if (ret < 0) {
                return ret;
            }
            // G.711 decodes to interleaved 16-bit samples, and append relies on that: it reads all
            // channels from the first data pointer, with a stride of channels.
            if (decoded->format != AV_SAMPLE_FMT_S16 || channels_of(decoded) != channels) {
                av_frame_unref(decoded);
                return AVERROR(EINVAL);
            }
            place(at);
            append(reinterpret_cast<const int16_t*>(decoded->extended_data[0]), decoded->nb_samples);
            at = AV_NOPTS_VALUE;  // a second frame from one packet follows the first
            av_frame_unref(decoded);
            // Runs after every decoded frame, so less than one encoder frame stays gathered when
            // the next samples are placed.
            if ((ret = encodeFrames(false, out)) < 0) {
                return ret;
            }
        }
        return ret;
    }

    // What is left, as a shorter last frame, and what the encoder holds back.
    int finish(std::vector<std::shared_ptr<AVPacketWrapper>>& out)
    {
        // The short frame goes in first, because the null frame sent next tells the encoder that
        // no more input follows. Draining then ends in AVERROR_EOF, which is success here.
        int ret = encodeFrames(true, out);
        if (ret >= 0 && (ret = avcodec_send_frame(encoder, nullptr)) >= 0) {
            ret = receive(out);
        }
        return ret == AVERROR_EOF ? 0 : ret;
    }

    int index = -1;
    bool failed = false;

private:
    // Where the next samples begin: after the ones gathered, unless their time says otherwise.
    void place(int64_t at)
    {
        const int64_t gathered = static_cast<int64_t>(planes[0].size());
        if (nextPts == AV_NOPTS_VALUE) {
            nextPts = at != AV_NOPTS_VALUE ? at : 0;
            return;
        }
        if (at == AV_NOPTS_VALUE) {
            return;
        }
        // Compares the packet's time with the sample clock. At 8000 Hz, with nextPts 8000 and 160
        // samples gathered, 8160 is expected: a packet at 8200 is 40 late, within the 80 of jitter
        // (10 ms), and simply follows on; one at 8320 gets 160 zeros before it; one at 20000 is
        // over a second late and restarts the clock. Small differences are not forgotten: they add
        // up in gap until they pass the jitter.
        const int64_t gap = at - (nextPts + gathered);
        const int64_t jitter = rate / 100;
        if (gap > jitter && gap <= rate) {
            for (std::vector<float>& plane : planes) {
                plane.insert(plane.end(), static_cast<size_t>(gap), 0.0f);
            }
        } else if (gap > jitter || gap < -jitter) {
            // The samples dropped here belong to the old timing; kept, they would be stamped with
            // the new time.
            for (std::vector<float>& plane : planes) {
                plane.clear();
            }
            nextPts = at;
        }
    }

    // Splits interleaved samples into one plane per channel and scales them to -1.0 up to just
    // under 1.0: 16384 becomes 0.5. In stereo, sample 3 of channel 1 is read from samples[7].
    void append(const int16_t* samples, int count)
    {
        for (int c = 0; c < channels; ++c) {
            std::vector<float>& plane = planes[static_cast<size_t>(c)];
            const size_t from = plane.size();
            plane.resize(from + static_cast<size_t>(count));
            for (int n = 0; n < count; ++n) {
                plane[from + static_cast<size_t>(n)] = samples[n * channels + c] * (1.0f / 32768.0f);
            }
        }
    }

    // Encodes every whole frame gathered, and with last what remains.
    int encodeFrames(bool last, std::vector<std::shared_ptr<AVPacketWrapper>>& out)
    {
        const size_t frameSize = static_cast<size_t>(encoder->frame_size);
        // All planes grow and shrink together, so the first one speaks for the rest. With a frame
        // size of 1024 and 160 samples a packet, the seventh packet makes 1120: one frame goes out
        // and 96 samples stay.
        while (planes[0].size() >= frameSize || (last && !planes[0].empty())) {
            const size_t count = std::min(frameSize, planes[0].size());
            // The encoder may still hold the previous buffer, so each round drops this reference
            // and gets a new one. The unref also resets the fields, and av_frame_get_buffer needs
            // the sample count, format and layout set again first.
            av_frame_unref(frame);
            frame->nb_samples = static_cast<int>(count);
            frame->format = encoder->sample_fmt;
            frame->sample_rate = rate;
            int ret = copy_layout(frame, encoder);
            if (ret < 0 || (ret = av_frame_get_buffer(frame, 0)) < 0) {
                return ret;
            }
            for (int c = 0; c < channels; ++c) {
                std::vector<float>& plane = planes[static_cast<size_t>(c)];
                std::memcpy(frame->extended_data[c], plane.data(), count * sizeof(float));
                plane.erase(plane.begin(), plane.begin() + static_cast<long>(count));
            }
            frame->pts = nextPts;
            nextPts += static_cast<int64_t>(count);
            if ((ret = avcodec_send_frame(encoder, frame)) < 0 || (ret = receive(out)) < 0) {
                return ret;
            }
        }
        return 0;
    }

    // Collects the packets the encoder has ready. Wanting more input is the normal end and gives
    // 0; AVERROR_EOF is passed on, and finish relies on it.
    int receive(std::vector<std::shared_ptr<AVPacketWrapper>>& out)
    {
        for (;;) {
            const int ret = avcodec_receive_packet(encoder, encoded);
            if (ret == AVERROR(EAGAIN)) {
                return 0;
            }
            if (ret < 0) {
                return ret;
            }
            std::shared_ptr<AVPacketWrapper> packet = make_packet_record();
            if (!packet) {
                av_packet_unref(encoded);
                return AVERROR(ENOMEM);
            }
            av_packet_move_ref(packet->packet, encoded);
            // From samples to the stream's own time base: with 8000 Hz and a base of 1/90000, 1024
            // samples become 11520.
            av_packet_rescale_ts(packet->packet, encoder->time_base, streamTimeBase);
            // Set after the move, which overwrites the packet's fields with the encoder's.
            packet->packet->stream_index = index;
            out.push_back(std::move(packet));
        }
    }

    AVRational streamTimeBase{1, 1};
    int rate = 0;
    int channels = 1;
    AVCodecContext* decoder = nullptr;
    AVCodecContext* encoder = nullptr;
    AVCodecParameters* written = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* encoded = nullptr;
    std::vector<std::vector<float>> planes;  // samples gathered, not yet encoded
    int64_t nextPts = AV_NOPTS_VALUE;        // of the first sample gathered, in 1/rate
};

SoundConversions::SoundConversions(const InputWrapper& input)
{
    // Capped because the parameters array has VDZ_MAX_STREAMS entries; streams beyond it are not
    // converted.
    const unsigned count = input.fmtCtx ? std::min<unsigned>(input.fmtCtx->nb_streams, VDZ_MAX_STREAMS) : 0;
    encoders.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        const AVStream* stream = input.fmtCtx->streams[i];
        if (!is_g711(stream->codecpar->codec_id)) {
            continue;
        }
        auto encoder = std::make_unique<SoundEncoder>();
        if (encoder->open(stream) < 0) {
            media_message("Sound of stream %u (%s) cannot be converted to AAC: it is left out of the files\n", i,
                          avcodec_get_name(stream->codecpar->codec_id));
            continue;
        }
        // The pointer is borrowed from the encoder object. Moving the unique_ptr leaves that
        // object where it is, so the pointer holds for as long as this SoundConversions lives.
        parameters.parameters[i] = encoder->parameters();
        encoders[i] = std::move(encoder);
    }
}

// Defined here because destroying the unique_ptrs needs the complete SoundEncoder, which the
// header only declares.
SoundConversions::~SoundConversions() = default;

// Stays true after a conversion has failed, so the stream's packets still go to convert, which
// turns them away.
bool SoundConversions::converts(int32_t stream) const
{
    return stream >= 0 && static_cast<size_t>(stream) < encoders.size() && encoders[static_cast<size_t>(stream)];
}

bool SoundConversions::convert(const AVPacketWrapper& packet, std::vector<std::shared_ptr<AVPacketWrapper>>& out)
{
    // The index is not checked: call this only for a stream that converts() accepts.
    SoundEncoder& encoder = *encoders[static_cast<size_t>(packet.packet->stream_index)];
    if (encoder.failed) {
        return false;
    }
    // Packets completed before the error stay in out.
    if (encoder.take(packet.packet, out) < 0) {
        encoder.failed = true;
        media_message("Sound of stream %d: the conversion to AAC failed; the files go on without it\n", encoder.index);
        return false;
    }
    return true;
}

void SoundConversions::flush(std::vector<std::shared_ptr<AVPacketWrapper>>& out)
{
    for (const std::unique_ptr<SoundEncoder>& encoder : encoders) {
        // A failure here does not stop the loop, so the remaining streams are still flushed.
        if (encoder && !encoder->failed && encoder->finish(out) < 0) {
            encoder->failed = true;
        }
    }
}
