// The command's lines on stdout: "<local time> <id> <word> <text>", one write each, flushed.
// Into systemd's journal, which has its own times, "<priority><id> <word> <text>" instead.
#ifndef VDZ_TOOLS_OUTPUT_OUTPUT_LINE_H
#define VDZ_TOOLS_OUTPUT_OUTPUT_LINE_H

#include <chrono>
#include <string>

// id "-" for lines about the command as a whole.
void print_line(const std::string& id, const char* word, const std::string& text);

// A line of FFmpeg's log about a camera, on stderr, after the same time and id.
void print_log_line(const std::string& id, const std::string& text);

// "2.5 s", for durations of runs and delays.
std::string seconds_text(std::chrono::steady_clock::duration duration);

#endif
