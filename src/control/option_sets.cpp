#include "control/option_sets.h"

#include "media/ffmpeg_setup.h"

OptionSet input_option_set()
{
    return {
        {"allowed_media_types", "video"},
        {"max_delay", "5000000"},
        {"rtsp_transport", "tcp"},
        // Without a socket time-out a camera that stops sending blocks its reader forever.
        {media_socket_timeout_option(), "5000000"},
    };
}

OptionSet output_option_set()
{
    return {
        {"movflags", "faststart"},
        {"vcodec", "copy"},
    };
}
