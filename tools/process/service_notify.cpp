#include "process/service_notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>

namespace {

void send(const std::string& text)
{
    // 0: keep $NOTIFY_SOCKET, so the hooks the command starts do not inherit it cleared.
    sd_notify(0, text.c_str());
}

}  // namespace

void notify_ready(const std::string& status)
{
    send("READY=1\nSTATUS=" + status);
}

void notify_reloading()
{
    send("RELOADING=1");
}

void notify_stopping(const std::string& status)
{
    send("STOPPING=1\nSTATUS=" + status);
}

void notify_status(const std::string& status)
{
    send("STATUS=" + status);
}

void notify_watchdog()
{
    using Clock = std::chrono::steady_clock;
    static uint64_t interval = [] {
        uint64_t usec = 0;
        return sd_watchdog_enabled(0, &usec) > 0 ? usec : 0;
    }();
    static Clock::time_point next;
    if (interval == 0) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now >= next) {
        next = now + std::chrono::microseconds(interval / 2);
        send("WATCHDOG=1");
    }
}
