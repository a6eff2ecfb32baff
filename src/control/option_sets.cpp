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
        // Fragments while a file grows, so a crash leaves it playable; finished into a
        // classic file (classic_finish.cpp) when it is closed. delay_moov writes the index
        // with the first fragment, when the first timestamps (B-frames) are known.
        {"movflags", "frag_keyframe+empty_moov+default_base_moof+delay_moov"},
        {"frag_duration", "1000000"},
        // Each fragment reaches the file when it is complete, not when 32 KB have gathered.
        {"flush_packets", "1"},
        {"vcodec", "copy"},
    };
}
