#include "media/camera_input.h"

#include <string>

#include "media/ffmpeg_compat.h"
#include "media/input_address.h"
#include "media/input_open.h"
#include "media/media_message.h"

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
    const int opened = open_input_context(input, address.c_str(), rtsp, &interrupt);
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
