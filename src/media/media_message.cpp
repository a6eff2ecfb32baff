/*
 * Sends the media layer's lines either to standard output or to FFmpeg's log, by one process-wide
 * atomic switch that media_message reads at each call. The exception and descriptor helpers go
 * through media_message and so follow the switch, while media_debug goes to the log whatever it
 * says.
 */
#include "media/media_message.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace {

std::atomic<bool> toLog{false};

// The context of the library's own lines in FFmpeg's log: "[vodevidedazod @ 0x...]", and a
// class name by which a host's callback tells them from FFmpeg's.
struct MessageContext {
    // Has to stay the first member: av_vlog takes the start of a context to be a pointer to its
    // AVClass.
    const AVClass* avClass;
};

const MessageContext* message_context()
{
    static const AVClass messageClass = [] {
        AVClass c{};
        c.class_name = "vodevidedazod";
        c.item_name = av_default_item_name;
        c.version = LIBAVUTIL_VERSION_INT;
        return c;
    }();
    static const MessageContext context{&messageClass};
    return &context;
}

}  // namespace

void media_messages_to_log(bool on)
{
    toLog.store(on);
}

void media_message(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    if (toLog.load()) {
        av_vlog(const_cast<MessageContext*>(message_context()), AV_LOG_ERROR, format, args);
        va_end(args);
        return;
    }
    // Holding the stream's lock over both calls keeps another thread's output from getting between
    // the line and its flush.
    flockfile(stdout);
    std::vfprintf(stdout, format, args);
    std::fflush(stdout);
    funlockfile(stdout);
    va_end(args);
}

void media_debug(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    av_vlog(nullptr, AV_LOG_DEBUG, format, args);
    va_end(args);
}

void media_exception_message(const char* where) noexcept
{
    try {
        // Rethrows the exception being handled to learn its type; with none in flight this would
        // end the process.
        throw;
    } catch (const std::exception& e) {
        media_message("%s: %s\n", where, e.what());
    } catch (...) {
        media_message("%s\n", where);
    }
}

void media_message_if_out_of_descriptors(int error)
{
    if (error == -EMFILE || error == -ENFILE) {
        media_message("Too many open files\n");
    }
}

std::string media_error_text(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}
