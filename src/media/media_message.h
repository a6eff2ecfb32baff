// Failure messages of the media layer: one fixed English line on standard output each,
// written at once so that lines of concurrent recordings do not wait in a buffer; or, once a
// host asked for it, FFmpeg's log, where its callback sees them beside FFmpeg's own lines.
#ifndef VDZ_MEDIA_MEDIA_MESSAGE_H
#define VDZ_MEDIA_MEDIA_MESSAGE_H

#include <string>

void media_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Where media_message writes from now on: FFmpeg's log (true) or standard output.
void media_messages_to_log(bool on);
// A line for whoever follows the recording closely: FFmpeg's log at its debug level, where
// a host that shows FFmpeg's log at that level sees it and no other host does.
void media_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// From inside a catch block: one line naming where it happened and, if it can, what.
void media_exception_message(const char* where) noexcept;
// Says "Too many open files" when error (an AVERROR or -errno) is the lack of a descriptor:
// the usual message that follows would send the reader looking at the camera or the disk.
void media_message_if_out_of_descriptors(int error);
// What an AVERROR or -errno says, in FFmpeg's words.
std::string media_error_text(int error);

#endif
