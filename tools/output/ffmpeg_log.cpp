#include "output/ffmpeg_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

#include "output/url_mask.h"

namespace {

// Replaced whole when a reload brings new inputs; an old list is never freed, since a
// library thread may still be reading it.
std::atomic<const std::vector<std::string>*> logSecrets{nullptr};

// Every list made, kept reachable for as long as the process runs (main thread only).
void keep(const std::vector<std::string>* list)
{
    static auto* const lists = new std::vector<const std::vector<std::string>*>();
    lists->push_back(list);
    logSecrets.store(list);
}

void masked_log(void* context, int level, const char* format, va_list args)
{
    if (level > av_log_get_level()) {
        return;
    }
    // FFmpeg writes a line in pieces; the prefix ("[rtsp @ 0x...]") goes on the first.
    thread_local int printPrefix = 1;
    char line[4096];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(context, level, format, copy, line, sizeof line, &printPrefix);
    va_end(copy);
    try {
        std::fputs(mask_secrets(line, *logSecrets.load()).c_str(), stderr);
    } catch (...) {
        // Out of memory: drop the line rather than print it unmasked.
    }
}

}  // namespace

bool ffmpeg_log_level(const std::string& name, int& level)
{
    static const struct {
        const char* name;
        int level;
    } levels[] = {
        {"quiet", AV_LOG_QUIET}, {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
        {"error", AV_LOG_ERROR}, {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
        {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
    };
    for (const auto& entry : levels) {
        if (name == entry.name) {
            level = entry.level;
            return true;
        }
    }
    return false;
}

void install_ffmpeg_log(int level, std::vector<std::string> secrets)
{
    // Never freed: library threads may log until the process is gone.
    keep(new std::vector<std::string>(std::move(secrets)));
    av_log_set_level(level);
    av_log_set_callback(masked_log);
}

void add_ffmpeg_log_secrets(const std::vector<std::string>& secrets)
{
    const std::vector<std::string>* current = logSecrets.load();
    if (secrets.empty() || current == nullptr) {
        return;
    }
    auto* next = new std::vector<std::string>(*current);
    next->insert(next->end(), secrets.begin(), secrets.end());
    keep(next);
}
