#include "media/camera_input.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/camera_reader_choice.h"
#include "media/ffmpeg_compat.h"
#include "media/input_address.h"
#include "media/input_open.h"
#include "media/media_message.h"
#include "media/rtsp_camera.h"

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

// The options the reader of our own honours, all of them the recorder's: RTSP over TCP, the
// media types, the socket time-out, and a reordering delay it has no use for over TCP. With
// any other the camera goes to libavformat.
bool own_reader_takes(const AVDictionary* options, RtspCameraSettings& settings)
{
    bool tcp = false;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(options, "", entry, AV_DICT_IGNORE_SUFFIX))) {
        const std::string key = entry->key;
        if (key == "rtsp_transport") {
            tcp = std::strcmp(entry->value, "tcp") == 0;
        } else if (key == "allowed_media_types") {
            settings.audio = std::strstr(entry->value, "audio") != nullptr;
        } else if (key == VDZ_RTSP_SOCKET_TIMEOUT_OPTION) {
            const long long micros = std::strtoll(entry->value, nullptr, 10);
            if (micros <= 0) {
                return false;  // no time-out: libavformat's way of waiting for ever
            }
            settings.timeoutMs = static_cast<int>(std::min<long long>(micros / 1000, 24LL * 3600 * 1000));
        } else if (key != "max_delay") {
            return false;
        }
    }
    return tcp;
}

bool is_rtsps(const char* url)
{
    return strncasecmp(url, "rtsps://", 8) == 0;
}

void print_refusal(const std::string& message, rtsp::StartResult::Refusal refusal)
{
    switch (refusal) {
    case rtsp::StartResult::Refusal::TooManyRedirects:
        media_message("Input redirected more than %d times\n", kMaxInputRedirects);
        break;
    case rtsp::StartResult::Refusal::RedirectNotRtsp:
        media_message("Input redirected to an address that is not an RTSP address\n");
        break;
    case rtsp::StartResult::Refusal::None:
        // Never the address: it may hold a password.
        media_message("Camera reader: %s\n", message.c_str());
        break;
    }
}

enum class OwnOpen { Opened, Libavformat, Failed };

OwnOpen open_with_own_reader(InputWrapper* input, const rtsp::StopSignal& stop, const CameraTrust& trust,
                             CameraReader reader)
{
    RtspCameraSettings settings;
    settings.url = input->url;
    settings.tls.sha256Pin = trust.sha256Fingerprint;
    settings.tls.caFile = trust.caFile;
    const bool secure = is_rtsps(input->url);
    if (reader == CameraReader::Libavformat || !own_reader_takes(input->options, settings)) {
        if (!secure) {
            return OwnOpen::Libavformat;
        }
        media_message("Camera reader: an rtsps camera is read only over TCP with its certificate checked\n");
        print_input_open_failure(0);
        return OwnOpen::Failed;
    }
    // Its sound goes to libavformat's reader until this one is shown to give the writer the same
    // sound packets; known only from the SDP. rtsps is never read by libavformat's.
    settings.soundToLibavformat = settings.audio && !secure && reader == CameraReader::Automatic;
    std::string message;
    rtsp::StartResult::Refusal refusal = rtsp::StartResult::Refusal::None;
    switch (RtspCamera::open(input, settings, stop, message, refusal)) {
    case CameraOpen::Opened:
        return OwnOpen::Opened;
    case CameraOpen::UseLibavformat:
        if (secure) {
            // libavformat would open it without checking who answers.
            media_message("Camera reader: %s; an rtsps camera is not read without its certificate checked\n",
                          message.c_str());
            print_input_open_failure(0);
            return OwnOpen::Failed;
        }
        media_message("Camera read through libavformat: %s\n", message.c_str());
        return OwnOpen::Libavformat;
    case CameraOpen::Failed:
        print_refusal(message, refusal);
        print_input_open_failure(0);
        return OwnOpen::Failed;
    case CameraOpen::Stopped:
        break;
    }
    print_input_open_failure(0);
    return OwnOpen::Failed;
}

}  // namespace

int32_t open_camera_and_probe(InputWrapper* input, StallWatch& watch, const rtsp::StopSignal& stop,
                              const CameraTrust& trust, CameraReader reader)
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
    switch (open_with_own_reader(input, stop, trust, reader)) {
    case OwnOpen::Opened: return 0;
    case OwnOpen::Failed: return -1;
    case OwnOpen::Libavformat: break;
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
