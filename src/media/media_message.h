// Failure messages of the media layer: one fixed English line on standard output each,
// written at once so that lines of concurrent recordings do not wait in a buffer.
#ifndef VDZ_MEDIA_MEDIA_MESSAGE_H
#define VDZ_MEDIA_MEDIA_MESSAGE_H

void media_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// From inside a catch block: one line naming where it happened and, if it can, what.
void media_exception_message(const char* where) noexcept;

#endif
