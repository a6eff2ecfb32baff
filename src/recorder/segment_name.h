// File names of a recording's segments: <prefix>_<unix time>.mp4, and <prefix>_<time>_<n>.mp4
// when that name is taken (two files begun in the same second, or a file left by an
// earlier run), so that no file is ever overwritten.
#ifndef VDZ_RECORDER_SEGMENT_NAME_H
#define VDZ_RECORDER_SEGMENT_NAME_H

#include <ctime>
#include <string>

struct SegmentName {
    // Empty when no name could be claimed for another reason than being taken (missing
    // directory, no permission, no descriptor): the file must then not be written at all.
    std::string path;
    // True when the name was claimed by creating the (empty) file; the caller removes it if
    // the file cannot be opened after all.
    bool reserved = false;
    // The file created, open for reading and writing: the caller's to close.
    int fd = -1;
};

SegmentName reserve_segment_name(const std::string& prefix, std::time_t now);

#endif
