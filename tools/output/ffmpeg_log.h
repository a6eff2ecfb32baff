// FFmpeg's own log lines (stderr), at the level the user chose, with credentials masked.
#ifndef VDZ_TOOLS_OUTPUT_FFMPEG_LOG_H
#define VDZ_TOOLS_OUTPUT_FFMPEG_LOG_H

#include <string>
#include <vector>

// The FFmpeg level for a name (quiet, panic, fatal, error, warning, info, verbose, debug,
// trace); false for an unknown name.
bool ffmpeg_log_level(const std::string& name, int& level);

// Installs the filter process-wide. Call before the first recording starts: the secrets are
// read, never changed, from the library's threads.
void install_ffmpeg_log(int level, std::vector<std::string> secrets);

// More secrets to hide, for inputs a reload brought in; from the main thread only.
void add_ffmpeg_log_secrets(const std::vector<std::string>& secrets);

#endif
