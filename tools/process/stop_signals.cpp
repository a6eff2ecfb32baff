#include "process/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "process/event_queue.h"

std::string watch_stop_signals()
{
    // A closed stdout (vdz-record | head) must not kill the recorder mid-file.
    ::signal(SIGPIPE, SIG_IGN);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Rereads the config: harmless when a terminal hangs up, so taken under nohup too.
    sigaddset(&stop, SIGHUP);
    const int blocked = pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (blocked != 0) {
        return std::string("cannot block signals: ") + std::strerror(blocked);
    }
    try {
        std::thread([stop] {
            for (;;) {
                int signal = 0;
                if (sigwait(&stop, &signal) != 0) {
                    continue;
                }
                try {
                    Event event;
                    event.kind = Event::kSignal;
                    event.signal = signal;
                    events().push(std::move(event));
                } catch (...) {
                }
            }
        }).detach();
    } catch (const std::exception& e) {
        return std::string("cannot start the signal thread: ") + e.what();
    }
    return {};
}

const char* signal_name(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal";
    }
}
