// Input side of the media layer: one network input, its option dictionary, and the packets
// read from it.
#include "vodevidedazod.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/ffmpeg_compat.h"
#include "media/media_message.h"
#include "media/save_mp4_input.h"

namespace {

constexpr int64_t kProbeSizeBytes = 1024000;
constexpr int64_t kMaxAnalyzeDuration = 3 * AV_TIME_BASE;

// How a server refuses RTP over the RTSP connection at SETUP: 461 Unsupported Transport, or
// another 4xx status for the transport.
bool refuses_tcp(int error)
{
    return error == AVERROR(EPROTONOSUPPORT) || error == AVERROR_HTTP_BAD_REQUEST || error == AVERROR_HTTP_OTHER_4XX;
}

bool asks_for_tcp(const InputWrapper* input)
{
    const AVDictionaryEntry* transport = av_dict_get(input->options, "rtsp_transport", nullptr, 0);
    return transport && std::strcmp(transport->value, "tcp") == 0 && std::strncmp(input->url, "rtsp://", 7) == 0;
}

int open_with(InputWrapper* input, const AVIOInterruptCB* interrupt, AVDictionary** options)
{
    // avformat_open_input keeps a context it is given, with its interrupt callback, and frees
    // it if opening fails.
    if (interrupt && !input->fmtCtx) {
        input->fmtCtx = avformat_alloc_context();
        if (input->fmtCtx) {
            input->fmtCtx->interrupt_callback = *interrupt;
        }
    }
    return avformat_open_input(&input->fmtCtx, input->url, nullptr, options);
}

// RTP over UDP, for a server that will not send it over TCP: a LAN camera's packets come in
// order or nearly so, so a short reordering wait does, and a large socket buffer keeps a
// keyframe's burst. Over UDP libavformat counts its time-out afresh on every read, and the
// frame its parser hands over after one restarts the wait: a caller's interrupt, which counts
// from the last packet, is given the time-out to decide alone.
int open_over_udp(InputWrapper* input, const AVIOInterruptCB* interrupt)
{
    AVDictionary* udp = nullptr;
    const AVDictionaryEntry* timeout = av_dict_get(input->options, VDZ_RTSP_SOCKET_TIMEOUT_OPTION, nullptr, 0);
    const long long timeoutUs = timeout ? std::strtoll(timeout->value, nullptr, 10) : 0;
    if (av_dict_copy(&udp, input->options, 0) < 0 || av_dict_set(&udp, "rtsp_transport", "udp", 0) < 0 ||
        av_dict_set(&udp, "max_delay", "500000", 0) < 0 || av_dict_set(&udp, "reorder_queue_size", "500", 0) < 0 ||
        av_dict_set(&udp, "buffer_size", "4194304", 0) < 0 ||
        (interrupt && timeoutUs > 0 &&
         av_dict_set_int(&udp, VDZ_RTSP_SOCKET_TIMEOUT_OPTION, 2 * timeoutUs, 0) < 0)) {
        av_dict_free(&udp);
        return AVERROR(ENOMEM);
    }
    const int ret = open_with(input, interrupt, &udp);
    if (ret < 0) {
        av_dict_free(&udp);
        return ret;
    }
    av_dict_free(&input->options);
    input->options = udp;
    return ret;
}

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

int32_t open_and_probe(InputWrapper* input)
{
    return open_and_probe_interruptible(input, nullptr);
}

int32_t open_and_probe_interruptible(InputWrapper* input, const AVIOInterruptCB* interrupt)
{
    int opened = input->url[0] == '\0' ? AVERROR(EINVAL) : open_with(input, interrupt, &input->options);
    if (refuses_tcp(opened) && asks_for_tcp(input)) {
        media_message("RTSP over TCP refused, trying UDP\n");
        opened = open_over_udp(input, interrupt);
    }
    if (opened < 0) {
        media_message("Could not open input file.\n");
        return -1;
    }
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
