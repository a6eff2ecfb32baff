/*
 * Sets FFmpeg up and gives the RTSP time-out option's name, with release differences settled at
 * compile time.
 */
#include "media/ffmpeg_setup.h"

#include "media/ffmpeg_compat.h"

int media_init()
{
#if VDZ_HAVE_AV_REGISTER_ALL
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    av_register_all();
#pragma GCC diagnostic pop
#endif
    return avformat_network_init();
}

const char* media_socket_timeout_option()
{
    return VDZ_RTSP_SOCKET_TIMEOUT_OPTION;
}
