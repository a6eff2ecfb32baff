// Input side of the media layer: one network input, its option dictionary, and the packets
// read from it.
#include "vodevidedazod.h"

#include <cstdio>
#include <cstring>

#include "media/ffmpeg_compat.h"
#include "media/input_open.h"
#include "media/media_message.h"
#include "media/packet_info.h"

namespace {

constexpr int64_t kProbeSizeBytes = 1024000;
constexpr int64_t kMaxAnalyzeDuration = 3 * AV_TIME_BASE;

}  // namespace

void init_input(InputWrapper* input, const char* url)
{
    input->options = nullptr;
    input->fmtCtx = nullptr;
    input->videoIndex = -1;
    input->url[0] = '\0';
    // An address that does not fit is left empty, so opening fails instead of reaching
    // some truncated address. The address may hold a password: never print it.
    if (!url) {
        return;
    }
    const size_t length = std::strlen(url);
    if (length < sizeof input->url) {
        std::memcpy(input->url, url, length + 1);
    } else {
        media_message("Input address too long\n");
    }
}

int32_t set_avdic(AVDictionary** dict, const char* key, const char* value)
{
    return av_dict_set(dict, key, value, 0);
}

int open_input_context(InputWrapper* input, const char* address, vdz_input_format* format)
{
    return avformat_open_input(&input->fmtCtx, address, format, &input->options);
}

void print_input_open_failure(int error)
{
    media_message_if_out_of_descriptors(error);
    media_message("Could not open input file.\n");
}

int32_t probe_input(InputWrapper* input)
{
    input->fmtCtx->probesize = kProbeSizeBytes;
    input->fmtCtx->max_analyze_duration = kMaxAnalyzeDuration;

    if (avformat_find_stream_info(input->fmtCtx, nullptr) < 0) {
        media_message("Failed to retrieve input stream information\n");
        return -1;
    }

    for (unsigned i = 0; i < input->fmtCtx->nb_streams; ++i) {
        if (input->fmtCtx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            input->videoIndex = static_cast<int32_t>(i);
            break;
        }
    }
    return 0;
}

// Any address FFmpeg can open, its format guessed: the general wrapper for hosts that drive
// FFmpeg themselves. Recordings open their cameras through open_camera_and_probe.
int32_t open_and_probe(InputWrapper* input)
{
    if (input->url[0] == '\0') {
        print_input_open_failure(0);
        return -1;
    }
    const int opened = open_input_context(input, input->url, nullptr);
    if (opened < 0) {
        print_input_open_failure(opened);
        return -1;
    }
    return probe_input(input);
}

int32_t read_input(InputWrapper* input, AVPacket* packet)
{
    if (!input->fmtCtx || !packet) {
        return AVERROR(EINVAL);
    }
    return av_read_frame(input->fmtCtx, packet);
}

void close_input(InputWrapper* input)
{
    if (input->fmtCtx) {
        avformat_close_input(&input->fmtCtx);
    }
    if (input->options) {
        av_dict_free(&input->options);
    }
}

void init_av_packet(AVPacketWrapper* packet)
{
    // av_packet_alloc gives a packet with default fields, which av_packet_unref accepts
    // even when no read ever filled it. Null on allocation failure; the reader checks.
    packet->packet = av_packet_alloc();
}

void close_av_packet(AVPacketWrapper* packet)
{
    if (packet->packet) {
        av_packet_free(&packet->packet);
    }
}

int32_t packet_stream(const AVPacketWrapper& packet)
{
    return packet.packet->stream_index;
}

bool packet_is_video_keyframe(const AVPacketWrapper& packet, int32_t videoIndex)
{
    return packet.packet->stream_index == videoIndex && (packet.packet->flags & AV_PKT_FLAG_KEY);
}

void retime_from_successor(const InputWrapper& input, AVPacketWrapper& first,
                           const AVPacketWrapper& successor)
{
    AVPacket* a = first.packet;
    const AVPacket* b = successor.packet;
    if (a->stream_index != b->stream_index || b->dts == AV_NOPTS_VALUE ||
        static_cast<unsigned>(a->stream_index) >= input.fmtCtx->nb_streams) {
        return;
    }
    const bool missing = a->pts == AV_NOPTS_VALUE || a->dts == AV_NOPTS_VALUE;
    if (!missing && a->dts < b->dts) {
        return;
    }
    int64_t frame = b->duration;
    if (frame <= 0) {
        const AVStream* st = input.fmtCtx->streams[a->stream_index];
        const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        frame = rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), st->time_base) : 1;
    }
    a->dts = b->dts - frame;
    a->pts = a->dts;
    if (a->duration <= 0) {
        a->duration = frame;
    }
}
