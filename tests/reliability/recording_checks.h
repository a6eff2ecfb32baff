// What a host may expect of the files a recording reported, checked by reading them back.
#ifndef VDZ_TESTS_RELIABILITY_RECORDING_CHECKS_H
#define VDZ_TESTS_RELIABILITY_RECORDING_CHECKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "report_log.h"

struct RecordingCheck {
    int frames = 0;          // video frames in all files
    int64_t firstMarker = -1;
    int64_t lastMarker = -1;
    std::vector<std::string> problems;  // empty when every file passed

    // All problems, a line each, for a failure message.
    std::string text() const;
};

// Every file opens and plays; a file with video starts at a keyframe at pts 0. Only the last
// file may be empty (a stop or stall that came before its first keyframe). With markers, the
// frame numbers the test camera drew run on from file to file without a gap or a repeat.
// With classic, every file has its one index in front of its media data and no fragment.
RecordingCheck check_recording(const std::vector<std::string>& files, bool markers, bool classic = true);

// Problems with the form of a closed file: not ftyp first, moov not before mdat, a moof.
std::string classic_form_problem(const std::string& path);

// Problems with the reports of id: not exactly one "end", or anything after it.
std::string end_problems(const ReportLog& log, const std::string& id);

#endif
