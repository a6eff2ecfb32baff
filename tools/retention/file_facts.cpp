#include "retention/file_facts.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// From the first start to the last end over the tracks that say both; 0 if none does.
double indexed_seconds(const AVFormatContext* context)
{
    double first = 0;
    double last = 0;
    bool any = false;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0 || stream->time_base.den <= 0) {
            continue;
        }
        const double start = stream->start_time == AV_NOPTS_VALUE ? 0 : static_cast<double>(stream->start_time) * av_q2d(stream->time_base);
        const double end = start + static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        first = any ? std::min(first, start) : start;
        last = any ? std::max(last, end) : end;
        any = true;
    }
    return any ? last - first : 0;
}

}  // namespace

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
    // A finished file's index holds its tracks and their lengths: read from it, nothing is
    // decoded (probing decodes frames, which one thread doing this for hundreds of cameras
    // cannot afford). A file whose index says less is probed as before.
    const double seconds = indexed_seconds(context);
    if (seconds > 0 && av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) >= 0) {
        facts.playable = true;
        facts.seconds = seconds;
    } else if (avformat_find_stream_info(context, nullptr) < 0) {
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
