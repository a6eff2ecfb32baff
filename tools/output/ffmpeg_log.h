// FFmpeg's own log lines (stderr), at the level the user chose, with credentials masked, and
// the library's messages (stdout), each with the camera it is about.
#ifndef VDZ_TOOLS_OUTPUT_FFMPEG_LOG_H
#define VDZ_TOOLS_OUTPUT_FFMPEG_LOG_H

#include <string>
#include <vector>

// The FFmpeg level for a name (quiet, panic, fatal, error, warning, info, verbose, debug,
// trace); false for an unknown name.
bool ffmpeg_log_level(const std::string& name, int& level);

// Called on a recording's thread for each line that tells why it fails: the camera's id,
// the reason (failure_reason; "output failed" for an output that failed without saying why;
// empty for another of FFmpeg's errors) and the masked line.
using FailureLine = void (*)(const char* id, const std::string& reason, const std::string& line);

// Installs the filter process-wide, and has the library's own messages come through it too,
// each printed as the line "<id> library <message>". Lines about a recording (on its
// threads) begin with the time and the camera's id. Call before the first recording starts:
// the secrets are read, never changed, from the library's threads.
void install_ffmpeg_log(int level, std::vector<std::string> secrets, FailureLine failure = nullptr);

// More secrets to hide, for inputs a reload brought in; from the main thread only.
void add_ffmpeg_log_secrets(const std::vector<std::string>& secrets);

#endif
