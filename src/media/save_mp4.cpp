// Input side of the media layer: one network input, its option dictionary, and the packets
// read from it.
#include "vodevidedazod.h"

#include <cstdio>
#include <cstring>

#include "media/ffmpeg_compat.h"
#include "media/input_open.h"
#include "media/media_message.h"
#include "media/rtsp_camera.h"
#include "media/save_mp4_input.h"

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

int open_input_context(InputWrapper* input, const char* address, vdz_input_format* format,
                       const AVIOInterruptCB* interrupt)
{
    // avformat_open_input keeps a context it is given, with its interrupt callback, and frees
    // it if opening fails.
    if (interrupt && !input->fmtCtx) {
        input->fmtCtx = avformat_alloc_context();
        if (!input->fmtCtx) {
            return AVERROR(ENOMEM);
        }
        input->fmtCtx->interrupt_callback = *interrupt;
    }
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
    return open_and_probe_interruptible(input, nullptr);
}

int32_t open_and_probe_interruptible(InputWrapper* input, const AVIOInterruptCB* interrupt)
{
    if (input->url[0] == '\0') {
        print_input_open_failure(0);
        return -1;
    }
    const int opened = open_input_context(input, input->url, nullptr, interrupt);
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
    if (RtspCamera* camera = RtspCamera::of(*input)) {
        return camera->read(packet);
    }
    return av_read_frame(input->fmtCtx, packet);
}

void close_input(InputWrapper* input)
{
    if (input->fmtCtx) {
        RtspCamera::release(input->fmtCtx);  // a camera of our own reader: before its context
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
