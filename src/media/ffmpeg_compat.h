// FFmpeg API differences between the releases we build against (4.3 to 7.1), each named once
// as a capability, with the FFmpeg change it stands for (version numbers and wording as in
// FFmpeg's doc/APIchanges). Nothing outside src/media/ tests FFmpeg versions; tests and
// benchmarks that call FFmpeg themselves use these capabilities too.
//
// FFmpeg 7.1 (lavf 61.7, lavc 61.19) needs one capability of its own, the const buffer of
// a custom output's write callback; every other call the library, its tools, tests and
// benchmarks make is the same from 5.1 to 7.1 and none is deprecated there. What else 6.x and
// 7.0 changed is left unused: AVFrame.key_frame (deprecated, lavu
// 58.7.100), AVCodecContext.ticks_per_frame (deprecated, lavc 60), av_stream_get_side_data()
// (deprecated, 60.15.100). The old channel layout fields, removed at the lavc 61 / lavu 59
// bump, are used only where the new ones are missing (VDZ_HAVE_CH_LAYOUT).
#ifndef VDZ_MEDIA_FFMPEG_COMPAT_H
#define VDZ_MEDIA_FFMPEG_COMPAT_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

// lavf 58.9.100 (2018-02-06): av_register_all() deprecated, formats are registered without
// it; lavf 59.0.100 (FFmpeg 5.0 major bump): removed.
#if LIBAVFORMAT_VERSION_MAJOR < 59
#define VDZ_HAVE_AV_REGISTER_ALL 1
#else
#define VDZ_HAVE_AV_REGISTER_ALL 0
#endif

// lavf 57.33.100 (2016-04-11): AVStream.codecpar added, AVStream.codec (the per-stream codec
// context) deprecated; lavf 59.0.100: AVStream.codec removed.
#if LIBAVFORMAT_VERSION_MAJOR < 59
#define VDZ_HAVE_STREAM_CODEC 1
#else
#define VDZ_HAVE_STREAM_CODEC 0
#endif

// lavf 58.8.100 (2018-02-04): the RTSP "timeout" (a listen time-out) and "stimeout" (the
// socket I/O time-out) names deprecated; lavf 59.0.100: "timeout" is the socket I/O time-out
// and "stimeout" is gone. Before 59, "timeout" would make the client listen: never use it.
#if LIBAVFORMAT_VERSION_MAJOR < 59
#define VDZ_RTSP_SOCKET_TIMEOUT_OPTION "stimeout"
#else
#define VDZ_RTSP_SOCKET_TIMEOUT_OPTION "timeout"
#endif

// lavu 57.24.100, lavc 59.24.100 (2022-03-15, FFmpeg 5.1): AVChannelLayout (the ch_layout
// field of AVCodecParameters, AVCodecContext and AVFrame) added, channels and
// channel_layout deprecated; lavu 59, lavc 61 (FFmpeg 7.0): those two removed.
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 24, 100) && LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(59, 24, 100)
#define VDZ_HAVE_CH_LAYOUT 1
#else
#define VDZ_HAVE_CH_LAYOUT 0
#endif

// libavcodec's HEVC parser, which libavformat's RTSP reader cuts pictures with, ends a picture
// after the first zero of a four-byte start code that begins the next one (so every picture
// but the first begins 00 00 01 and ends with a zero) in 4.3 and 5.1 (lavc 58, 59); by 7.1
// (lavc 61) it ends it before the start code. The camera reader of our own cuts them alike.
#if LIBAVCODEC_VERSION_MAJOR < 61
#define VDZ_HEVC_PARSER_SPLITS_INSIDE_START_CODES 1
#else
#define VDZ_HEVC_PARSER_SPLITS_INSIDE_START_CODES 0
#endif

// libavformat 58's MP4 reader starts a sound track whose edit list begins inside a frame a
// little off where the list says: clips of 8 kHz AAC (frames of 128 ms) read back 10-21 ms
// out of step with their pictures through 4.3, in step through 5.1 and 7.1. Only reading
// back, in the tests, depends on it.
#if LIBAVFORMAT_VERSION_MAJOR < 59
#define VDZ_MOV_READER_STARTS_CUT_SOUND_ROUGHLY 1
#else
#define VDZ_MOV_READER_STARTS_CUT_SOUND_ROUGHLY 0
#endif

// Input formats are const from libavformat 59 on (av_find_input_format, avformat_open_input).
#if LIBAVFORMAT_VERSION_MAJOR < 59
typedef AVInputFormat vdz_input_format;
#else
typedef const AVInputFormat vdz_input_format;
#endif

// lavf 60.12.100: the buffer that avio_alloc_context()'s write_packet callback is given is
// const.
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 12, 100)
typedef const uint8_t vdz_avio_write_byte;
#else
typedef uint8_t vdz_avio_write_byte;
#endif

#endif
