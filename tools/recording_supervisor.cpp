#include "recording_supervisor.h"

#include <algorithm>
#include <cstdio>

#include "file_facts.h"
#include "output_line.h"
#include "prefix_directory.h"
#include "stop_signals.h"
#include "vodevidedazod.h"

namespace {

// Waits are bounded so that none is computed from time_point::max().
constexpr std::chrono::seconds kLongestWait{1};

std::string plural(size_t n, const char* word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

RecordingSupervisor::RecordingSupervisor(const CommandLine& options, RunSummary& summary)
    : options(options), summary(summary)
{
    for (const CameraSettings& settings : options.cameras) {
        byId[settings.id] = cameras.size();
        cameras.emplace_back();
        cameras.back().settings = settings;
    }
}

ExitCode RecordingSupervisor::run()
{
    if (options.durationSeconds > 0) {
        durationDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.durationSeconds));
    }
    for (Camera& camera : cameras) {
        start(camera);
    }
    for (;;) {
        if (!stopping && count(Camera::kRunning) + count(Camera::kWaiting) == 0) {
            print_line("-", "gave-up", "every recording has ended and --no-restart is given");
            return kExitGaveUp;
        }
        if (stopping && count(Camera::kStopping) == 0) {
            return kExitStopped;
        }
        Event event;
        if (events().pop_until(next_deadline(), event)) {
            handle(event);
            if (forced) {
                return kExitNotWaited;
            }
        }
        const Clock::time_point now = Clock::now();
        if (!stopping && now >= durationDeadline) {
            char why[64];
            std::snprintf(why, sizeof why, "--duration %g s over", options.durationSeconds);
            stop_all(why);
        }
        if (stopping && now >= stopDeadline && count(Camera::kStopping) > 0) {
            print_line("-", "exit",
                       "not ended within --stop-timeout " + std::to_string(options.stopTimeoutSeconds) +
                           " s: " + ids_in(Camera::kStopping));
            return kExitNotWaited;
        }
        for (Camera& camera : cameras) {
            if (camera.state == Camera::kWaiting && now >= camera.restartAt) {
                ++camera.restarts;
                summary.add_restart(camera.settings.id);
                start(camera);
            }
        }
    }
}

void RecordingSupervisor::start(Camera& camera)
{
    const CameraSettings& settings = camera.settings;
    // Again at every start: the directory may have been removed while the command ran.
    const std::string dirError = make_prefix_directory(settings.prefix);
    if (!dirError.empty()) {
        print_line(settings.id, "warning", dirError);
    }
    std::string text = settings.input + " into " + settings.prefix + "_<time>.mp4, " +
                       std::to_string(settings.segmentSeconds) + "-s files";
    if (camera.restarts > 0) {
        text += " (restart " + std::to_string(camera.restarts) + ")";
    }
    print_line(settings.id, camera.restarts > 0 ? "restart" : "start", text);
    camera.state = Camera::kRunning;
    camera.startedAt = Clock::now();
    new_save_mp4(settings.id.c_str(), settings.input.c_str(), settings.prefix.c_str(), settings.segmentSeconds);
}

void RecordingSupervisor::handle(const Event& event)
{
    if (event.kind == Event::kSignal) {
        if (!stopping) {
            stop_all(signal_name(event.signal));
        } else {
            print_line("-", "exit",
                       std::string("second ") + signal_name(event.signal) + ": not waiting for " +
                           ids_in(Camera::kStopping));
            forced = true;
        }
        return;
    }
    const auto found = byId.find(event.id);
    if (found == byId.end()) {
        print_line(event.id.empty() ? "-" : event.id, event.status.c_str(), event.detail);
        return;
    }
    Camera& camera = cameras[found->second];
    if (event.status == "file") {
        on_file(camera.settings.id, event.detail);
    } else if (event.status == "end") {
        on_end(camera);
    } else {
        print_line(camera.settings.id, event.status.c_str(), event.detail);
    }
}

void RecordingSupervisor::on_file(const std::string& id, const std::string& path)
{
    const FileFacts facts = read_file_facts(path);
    print_line(id, "file", path + " " + describe(facts));
    summary.add_file(id, path, facts);
}

void RecordingSupervisor::on_end(Camera& camera)
{
    const Clock::time_point now = Clock::now();
    const std::string ran = "after " + seconds_text(now - camera.startedAt);
    switch (camera.state) {
    case Camera::kStopping:
        camera.state = Camera::kDone;
        print_line(camera.settings.id, "end", ran + "; stopped");
        return;
    case Camera::kRunning:
        if (!options.restart) {
            camera.state = Camera::kDone;
            print_line(camera.settings.id, "end", ran + "; not restarted (--no-restart)");
            return;
        }
        {
            const std::chrono::seconds delay = camera.backoff.next(now - camera.startedAt);
            camera.state = Camera::kWaiting;
            camera.restartAt = now + delay;
            print_line(camera.settings.id, "end", ran + "; restart in " + std::to_string(delay.count()) + " s");
        }
        return;
    case Camera::kWaiting:
    case Camera::kDone:
        // The command starts an id again only after its "end": this one is not ours.
        print_line(camera.settings.id, "end", "unexpected (recording not running)");
        return;
    }
}

void RecordingSupervisor::stop_all(const std::string& why)
{
    stopping = true;
    stopDeadline = Clock::now() + std::chrono::seconds(options.stopTimeoutSeconds);
    for (Camera& camera : cameras) {
        if (camera.state == Camera::kRunning) {
            camera.state = Camera::kStopping;
            stop_save_mp4(camera.settings.id.c_str());
        } else if (camera.state == Camera::kWaiting) {
            camera.state = Camera::kDone;
        }
    }
    const size_t running = count(Camera::kStopping);
    print_line("-", "stop", why + (running == 0 ? ": no recording running"
                                                : ": waiting for " + plural(running, "recording") + " to end"));
}

RecordingSupervisor::Clock::time_point RecordingSupervisor::next_deadline() const
{
    Clock::time_point next = std::min({Clock::now() + kLongestWait, durationDeadline, stopDeadline});
    for (const Camera& camera : cameras) {
        if (camera.state == Camera::kWaiting) {
            next = std::min(next, camera.restartAt);
        }
    }
    return next;
}

size_t RecordingSupervisor::count(Camera::State state) const
{
    return static_cast<size_t>(std::count_if(cameras.begin(), cameras.end(),
                                             [state](const Camera& camera) { return camera.state == state; }));
}

std::string RecordingSupervisor::ids_in(Camera::State state) const
{
    std::string ids;
    for (const Camera& camera : cameras) {
        if (camera.state == state) {
            ids += (ids.empty() ? "" : ", ") + camera.settings.id;
        }
    }
    return ids;
}
