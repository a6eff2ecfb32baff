// An input opened the way the recorder opens its inputs: the library's own input option set,
// streams probed.
#ifndef VDZ_BENCH_RECORDER_INPUT_H
#define VDZ_BENCH_RECORDER_INPUT_H

#include <string>

#include "control/option_sets.h"
#include "media/ffmpeg_compat.h"

// Null when the input cannot be opened or probed. With sound, as a recording with
// record_save_mp4_audio(1) opens it.
inline AVFormatContext* open_recorder_input(const std::string& url, bool withSound = false)
{
    AVFormatContext* input = nullptr;
    AVDictionary* options = nullptr;
    for (const auto& option : input_option_set(withSound)) {
        av_dict_set(&options, option.first.c_str(), option.second.c_str(), 0);
    }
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
