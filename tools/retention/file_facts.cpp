#include "retention/file_facts.h"

#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
}

FileFacts read_file_facts(const std::string& path)
{
    FileFacts facts;
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        facts.problem = error.message();
        return facts;
    }
    facts.bytes = size;

    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
        facts.problem = "does not open";
        return facts;
    }
    if (avformat_find_stream_info(context, nullptr) < 0) {
        facts.problem = "no stream information";
    } else if (av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) < 0) {
        facts.problem = "no video";
    } else if (context->duration == AV_NOPTS_VALUE || context->duration <= 0) {
        facts.problem = "no frames";
    } else {
        facts.playable = true;
        facts.seconds = static_cast<double>(context->duration) / AV_TIME_BASE;
    }
    avformat_close_input(&context);
    return facts;
}

std::string describe(const FileFacts& facts)
{
    char text[160];
    if (facts.playable) {
        std::snprintf(text, sizeof text, "%.2f s, %llu bytes", facts.seconds,
                      static_cast<unsigned long long>(facts.bytes));
    } else {
        std::snprintf(text, sizeof text, "not playable (%s), %llu bytes", facts.problem.c_str(),
                      static_cast<unsigned long long>(facts.bytes));
    }
    return text;
}
