// Tells systemd (Type=notify) how the service is doing: ready once every camera is started,
// reloading, stopping, a status line, and the watchdog's keep-alive. Does nothing when not
// started by systemd (no $NOTIFY_SOCKET).
#ifndef VDZ_TOOLS_PROCESS_SERVICE_NOTIFY_H
#define VDZ_TOOLS_PROCESS_SERVICE_NOTIFY_H

#include <string>

void notify_ready(const std::string& status);
void notify_reloading();
void notify_stopping(const std::string& status);
void notify_status(const std::string& status);
// Call often (the main loop wakes every second); pings at half the watchdog's interval.
void notify_watchdog();

#endif
