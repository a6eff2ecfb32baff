// An input opened the way the recorder opens its inputs (src/control/option_sets.cpp): RTSP
// over TCP, video only, 5 s demuxing delay, 5 s socket time-out, streams probed.
#ifndef VDZ_BENCH_RECORDER_INPUT_H
#define VDZ_BENCH_RECORDER_INPUT_H

#include <string>

#include "media/ffmpeg_compat.h"

// Null when the input cannot be opened or probed.
inline AVFormatContext* open_recorder_input(const std::string& url)
{
    AVFormatContext* input = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "allowed_media_types", "video", 0);
    av_dict_set(&options, "max_delay", "5000000", 0);
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    av_dict_set(&options, VDZ_RTSP_SOCKET_TIMEOUT_OPTION, "5000000", 0);
    const int opened = avformat_open_input(&input, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        return nullptr;
    }
    if (avformat_find_stream_info(input, nullptr) < 0) {
        avformat_close_input(&input);
        return nullptr;
    }
    return input;
}

#endif
