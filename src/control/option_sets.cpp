#include "control/option_sets.h"

#include <atomic>

#include "media/ffmpeg_setup.h"
#include "media/save_mp4_output.h"

namespace {

std::atomic<bool> soundOn{false};

}  // namespace

void set_sound_recording(bool on)
{
    soundOn.store(on, std::memory_order_relaxed);
}

bool sound_recording()
{
    return soundOn.load(std::memory_order_relaxed);
}

OptionSet input_option_set(bool withSound)
{
    return {
        // Never data streams (ONVIF metadata): MP4 has no place for them.
        {"allowed_media_types", withSound ? "video+audio" : "video"},
        {"max_delay", "5000000"},
        {"rtsp_transport", "tcp"},
        // Without a socket time-out a camera that stops sending blocks its reader forever.
        {media_socket_timeout_option(), "5000000"},
    };
}

OptionSet output_option_set()
{
    return {
        // Fragments while a file grows; finished into a classic file (finish/classic_finish.cpp)
        // when it is closed.
        {"movflags", kRecordingMovflags},
        {"frag_duration", "1000000"},
        // Each fragment reaches the file when it is complete, not when 32 KB have gathered.
        {"flush_packets", "1"},
        {"vcodec", "copy"},
    };
}
