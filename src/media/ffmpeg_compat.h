// FFmpeg API differences between the releases we build against (4.x to 7.x), each named once
// as a capability. Nothing outside src/media/ tests FFmpeg versions.
#ifndef VDZ_MEDIA_FFMPEG_COMPAT_H
#define VDZ_MEDIA_FFMPEG_COMPAT_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

// Format registration is automatic from libavformat 59 on, and av_register_all is gone.
#if LIBAVFORMAT_VERSION_MAJOR < 59
#define VDZ_HAVE_AV_REGISTER_ALL 1
#else
#define VDZ_HAVE_AV_REGISTER_ALL 0
#endif

// AVStream::codec (the per-stream codec context) was removed in libavformat 59.
#if LIBAVFORMAT_VERSION_MAJOR < 59
#define VDZ_HAVE_STREAM_CODEC 1
#else
#define VDZ_HAVE_STREAM_CODEC 0
#endif

// The RTSP socket I/O time-out: "stimeout" until libavformat 59, "timeout" from then on.
// (Before 59, "timeout" is a listen time-out and must not be used.)
#if LIBAVFORMAT_VERSION_MAJOR < 59
#define VDZ_RTSP_SOCKET_TIMEOUT_OPTION "stimeout"
#else
#define VDZ_RTSP_SOCKET_TIMEOUT_OPTION "timeout"
#endif

// Input formats are const from libavformat 59 on (av_find_input_format, avformat_open_input).
#if LIBAVFORMAT_VERSION_MAJOR < 59
typedef AVInputFormat vdz_input_format;
#else
typedef const AVInputFormat vdz_input_format;
#endif

#endif
