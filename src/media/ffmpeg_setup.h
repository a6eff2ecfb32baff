// Process-wide FFmpeg set-up, kept beside the compat guards so no other layer needs them.
#ifndef VDZ_MEDIA_FFMPEG_SETUP_H
#define VDZ_MEDIA_FFMPEG_SETUP_H

// Registers formats where the FFmpeg release still needs it, then initialises networking.
// Returns the result of avformat_network_init().
int media_init();

// Name of the RTSP socket I/O time-out option (microseconds) on the FFmpeg built against.
const char* media_socket_timeout_option();

#endif
