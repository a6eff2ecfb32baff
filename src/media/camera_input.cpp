#include "media/camera_input.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "media/ffmpeg_compat.h"
#include "media/input_address.h"
#include "media/input_open.h"
#include "media/media_message.h"

namespace {

// How a server refuses RTP over the RTSP connection at SETUP: 461 Unsupported Transport, or
// another 4xx status for the transport.
bool refuses_tcp(int error)
{
    return error == AVERROR(EPROTONOSUPPORT) || error == AVERROR_HTTP_BAD_REQUEST || error == AVERROR_HTTP_OTHER_4XX;
}

bool asks_for_tcp(const InputWrapper* input)
{
    const AVDictionaryEntry* transport = av_dict_get(input->options, "rtsp_transport", nullptr, 0);
    return transport && std::strcmp(transport->value, "tcp") == 0;
}

// RTP over UDP, for a camera that will not send it over TCP: on a LAN packets come in order
// or nearly so, so a short reordering wait does, and a large socket buffer keeps a keyframe's
// burst. Over UDP libavformat counts its own time-out afresh on every read, and the frame its
// parser hands over after one restarts the wait: the stall watch, which counts from the last
// packet, is given the time-out to decide alone.
int open_over_udp(InputWrapper* input, const std::string& address, vdz_input_format* rtsp,
                  const AVIOInterruptCB& interrupt)
{
    AVDictionary* tcp = input->options;
    const AVDictionaryEntry* timeout = av_dict_get(tcp, VDZ_RTSP_SOCKET_TIMEOUT_OPTION, nullptr, 0);
    const long long timeoutUs = timeout ? std::strtoll(timeout->value, nullptr, 10) : 0;
    AVDictionary* udp = nullptr;
    if (av_dict_copy(&udp, tcp, 0) < 0 || av_dict_set(&udp, "rtsp_transport", "udp", 0) < 0 ||
        av_dict_set(&udp, "max_delay", "500000", 0) < 0 || av_dict_set(&udp, "reorder_queue_size", "500", 0) < 0 ||
        av_dict_set(&udp, "buffer_size", "4194304", 0) < 0 ||
        (timeoutUs > 0 && av_dict_set_int(&udp, VDZ_RTSP_SOCKET_TIMEOUT_OPTION, 2 * timeoutUs, 0) < 0)) {
        av_dict_free(&udp);
        return AVERROR(ENOMEM);
    }
    input->options = udp;
    const int opened = open_input_context(input, address.c_str(), rtsp, &interrupt);
    if (opened < 0) {
        input->options = tcp;  // what the host set stays for close_input
        av_dict_free(&udp);
        return opened;
    }
    av_dict_free(&tcp);
    return opened;
}

}  // namespace

int32_t open_camera_and_probe(InputWrapper* input, StallWatch& watch)
{
    if (input->url[0] == '\0') {
        print_input_open_failure(0);  // none given, or too long to keep (init_input said so)
        return -1;
    }
    // The address may hold a password: it is not printed.
    if (!is_camera_address(input->url)) {
        media_message("Input address is not an RTSP address\n");
        return -1;
    }
    vdz_input_format* rtsp = av_find_input_format("rtsp");
    if (!rtsp || av_dict_set(&input->options, "protocol_whitelist", camera_protocols(), 0) < 0) {
        print_input_open_failure(0);
        return -1;
    }
    watch.limitRedirects(kMaxInputRedirects);
    const std::string address = camera_address_for_demuxer(input->url);
    const AVIOInterruptCB interrupt = watch.callback();
    int opened = open_input_context(input, address.c_str(), rtsp, &interrupt);
    if (refuses_tcp(opened) && asks_for_tcp(input)) {
        media_message("RTSP over TCP refused, trying UDP\n");
        opened = open_over_udp(input, address, rtsp, interrupt);
    }
    if (opened < 0) {
        switch (watch.redirectRefusal()) {
        case RedirectFollower::Refusal::TooMany:
            media_message("Input redirected more than %d times\n", kMaxInputRedirects);
            break;
        case RedirectFollower::Refusal::NotRtsp:
            media_message("Input redirected to an address that is not an RTSP address\n");
            break;
        case RedirectFollower::Refusal::None:
            break;
        }
        print_input_open_failure(opened);
        return -1;
    }
    return probe_input(input);
}
