/*
 * Learns codec parameters by decoding the first units of each video stream. addStream tries to
 * open a decoder for video alone; a stream left without one counts as decoded from the start. take
 * feeds units until a picture or a keyframe's headers settle the stream, complete tells when none
 * is left open, and fill copies out what the decoder learned or, without one, what addStream was
 * told. Streams are numbered by the order of the addStream calls, and they share one packet and
 * one frame.
 */
#include "media/stream_probe.h"

#include <cstring>

#include "media/stream_codec.h"

StreamProbe::~StreamProbe()
{
    for (Stream& stream : streams) {
        avcodec_free_context(&stream.decoder);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
}

void StreamProbe::addStream(AVCodecID codec, AVMediaType type, const std::vector<uint8_t>& extradata,
                            AVRational timeBase, int sampleRate, int channels)
{
    Stream stream;
    stream.codec = codec;
    stream.type = type;
    stream.extradata = extradata;
    stream.sampleRate = sampleRate;
    stream.channels = channels;
    const AVCodec* decoder = type == AVMEDIA_TYPE_VIDEO ? avcodec_find_decoder(codec) : nullptr;
    AVCodecContext* context = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (context) {
        // One thread, as libavformat's analysis has it: the parameters are in the context at once.
        context->thread_count = 1;
        context->pkt_timebase = timeBase;
        if (!extradata.empty()) {
            // FFmpeg's bitstream readers may read past the end of the data, so the buffer gets
            // zeroed padding that extradata_size does not count.
            context->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (context->extradata) {
                std::memcpy(context->extradata, extradata.data(), extradata.size());
                context->extradata_size = static_cast<int>(extradata.size());
            }
        }
        // A decoder that will not open is freed and set to null here, so the stream falls back to
        // its declared parameters instead of failing the probe.
        if (avcodec_open2(context, decoder, nullptr) < 0) {
            avcodec_free_context(&context);
        }
    }
    stream.decoder = context;
    stream.decoded = context == nullptr;
    streams.push_back(std::move(stream));
}

int StreamProbe::take(size_t index, const uint8_t* data, size_t size, int64_t pts, bool keyframe)
{
    // This test also keeps a null decoder from being used below: a stream without one has had
    // decoded set since addStream. Units for a settled stream are dropped without being copied.
    if (index >= streams.size() || streams[index].decoded || size == 0) {
        return 0;
    }
    Stream& stream = streams[index];
    if ((!packet && !(packet = av_packet_alloc())) || (!frame && !(frame = av_frame_alloc()))) {
        return AVERROR(ENOMEM);
    }
    // The unit is copied into a packet of its own, which av_new_packet pads as the decoders
    // require.
    if (av_new_packet(packet, static_cast<int>(size)) < 0) {
        return AVERROR(ENOMEM);
    }
    std::memcpy(packet->data, data, size);
    packet->pts = pts;
    packet->flags = keyframe ? AV_PKT_FLAG_KEY : 0;
    // A picture that does not decode (a reference missing before the first keyframe) only
    // leaves the stream undecided.
    if (avcodec_send_packet(stream.decoder, packet) >= 0) {
        // One packet may release several pictures, so the decoder is drained; output left inside
        // could make it refuse the next packet.
        while (avcodec_receive_frame(stream.decoder, frame) >= 0) {
            stream.decoded = true;
            av_frame_unref(frame);
        }
    }
    av_packet_unref(packet);
    // A stream that reorders gives its first picture back only later; its keyframe already
    // told the decoder what the stream is.
    if (keyframe && stream.decoder->width > 0 && stream.decoder->pix_fmt != AV_PIX_FMT_NONE) {
        stream.decoded = true;
    }
    return 0;
}

bool StreamProbe::complete() const
{
    for (const Stream& stream : streams) {
        if (!stream.decoded) {
            return false;
        }
    }
    return true;
}

int StreamProbe::fill(size_t index, AVCodecParameters* parameters, AVRational& frameRate, int& reorder) const
{
    // The index is not checked: it must be below the number of streams added.
    const Stream& stream = streams[index];
    frameRate = AVRational{0, 1};
    reorder = 0;
    if (stream.decoder) {
        if (avcodec_parameters_from_context(parameters, stream.decoder) < 0) {
            return AVERROR(ENOMEM);
        }
        frameRate = stream.decoder->framerate;
        reorder = stream.decoder->has_b_frames;
        return 0;
    }
    parameters->codec_type = stream.type;
    parameters->codec_id = stream.codec;
    if (!stream.extradata.empty()) {
        parameters->extradata = static_cast<uint8_t*>(av_mallocz(stream.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!parameters->extradata) {
            return AVERROR(ENOMEM);
        }
        std::memcpy(parameters->extradata, stream.extradata.data(), stream.extradata.size());
        parameters->extradata_size = static_cast<int>(stream.extradata.size());
    }
    if (stream.type == AVMEDIA_TYPE_AUDIO && stream.sampleRate > 0 && stream.channels > 0) {
        // The muxer needs the rate, the G.711 decoder the channels; one byte a sample for G.711.
        parameters->sample_rate = stream.sampleRate;
        if (set_channel_count(parameters, stream.channels) < 0) {
            return AVERROR(EINVAL);
        }
        if (stream.codec == AV_CODEC_ID_PCM_ALAW || stream.codec == AV_CODEC_ID_PCM_MULAW) {
            // G.711 at 8000 Hz with one channel gives a block of 1 byte and 8 * 8000 * 1 = 64000
            // bits a second.
            parameters->bits_per_coded_sample = 8;
            parameters->block_align = stream.channels;
            parameters->bit_rate = 8LL * stream.sampleRate * stream.channels;
        }
    }
    return 0;
}
