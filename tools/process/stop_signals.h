// Ctrl-C, SIGTERM (stop) and SIGHUP (reload), taken by a thread of the command's own and
// queued as events.
#ifndef VDZ_TOOLS_PROCESS_STOP_SIGNALS_H
#define VDZ_TOOLS_PROCESS_STOP_SIGNALS_H

#include <string>

// Blocks the stop signals in the calling thread, which every thread started later inherits
// (the library's too), ignores SIGPIPE, and starts the thread that waits for them. Call
// before any other thread exists. Returns an error message, empty on success.
std::string watch_stop_signals();

const char* signal_name(int signal);

#endif
