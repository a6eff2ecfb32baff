#include "output/ffmpeg_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

#include "output/output_line.h"
#include "output/url_mask.h"
#include "status/failure_reason.h"
#include "vodevidedazod.h"

namespace {

// Replaced whole when a reload brings new inputs; an old list is never freed, since a
// library thread may still be reading it.
std::atomic<const std::vector<std::string>*> logSecrets{nullptr};
FailureLine failureLine = nullptr;

// Every list made, kept reachable for as long as the process runs (main thread only).
void keep(const std::vector<std::string>* list)
{
    static auto* const lists = new std::vector<const std::vector<std::string>*>();
    lists->push_back(list);
    logSecrets.store(list);
}

bool library_context(void* context)
{
    const AVClass* avClass = context ? *static_cast<const AVClass**>(context) : nullptr;
    return avClass && avClass->class_name && std::strcmp(avClass->class_name, "vodevidedazod") == 0;
}

std::string without_newline(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

void masked_log(void* context, int level, const char* format, va_list args)
{
    const char* id = save_mp4_current_id();
    const bool ours = library_context(context);
    const bool shown = ours || level <= av_log_get_level();
    // Why a camera fails is said at the error level, whatever level is shown; warnings (a lost
    // RTP packet) can come by the hundred and tell nothing of the kind.
    const bool telling = id && level <= AV_LOG_ERROR && failureLine;
    if (!shown && !telling) {
        return;
    }
    // FFmpeg writes a line in pieces; the prefix ("[rtsp @ 0x...]") goes on the first.
    thread_local int printPrefix = 1;
    const bool lineStart = printPrefix != 0;
    char line[4096];
    va_list copy;
    va_copy(copy, args);
    if (ours) {
        std::vsnprintf(line, sizeof line, format, copy);
    } else {
        av_log_format_line2(context, level, format, copy, line, sizeof line, &printPrefix);
    }
    va_end(copy);
    try {
        const std::string masked = mask_secrets(line, *logSecrets.load());
        if (telling) {
            std::string reason = failure_reason(masked);
            if (reason.empty() && is_output_failure(masked)) {
                reason = "output failed";
            }
            // An error that names no reason may still be the best words there are.
            if (!reason.empty() || !ours) {
                failureLine(id, reason, without_newline(masked));
            }
        }
        if (ours) {
            print_line(id ? id : "-", "library", without_newline(masked));
        } else if (shown && id && lineStart) {
            print_log_line(id, masked);
        } else if (shown) {
            std::fputs(masked.c_str(), stderr);
        }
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

void install_ffmpeg_log(int level, std::vector<std::string> secrets, FailureLine failure)
{
    failureLine = failure;
    // Never freed: library threads may log until the process is gone.
    keep(new std::vector<std::string>(std::move(secrets)));
    av_log_set_level(level);
    av_log_set_callback(masked_log);
    // The library's own messages, with their camera's id, as lines of the command.
    log_save_mp4_messages(1);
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
