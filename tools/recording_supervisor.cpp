#include "recording_supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "history/file_in_progress.h"
#include "output/ffmpeg_log.h"
#include "output/output_line.h"
#include "output/url_mask.h"
#include "process/descriptor_limit.h"
#include "process/service_notify.h"
#include "process/stop_signals.h"
#include "retention/disk_space.h"
#include "retention/file_facts.h"
#include "retention/prefix_directory.h"
#include "retention/recorded_files.h"
#include "retention/startup_recovery.h"
#include "status/failure_reason.h"
#include "vodevidedazod.h"

namespace {

// Waits are bounded so that none is computed from time_point::max().
constexpr std::chrono::seconds kLongestWait{1};

std::string plural(size_t n, const char* word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Folders of removed cameras are read again this often, to see their files go.
constexpr std::chrono::minutes kRelist{10};

// Reasons after which a camera is asked every second whether it answers again: it was not
// there. One that answered and refused (a password, a path) is not asked: it always answers.
bool worth_probing(const std::string& reason)
{
    return reason == "refused" || reason == "unreachable" || reason == "timed out" || reason == "stalled" ||
           reason == "stream ended" || reason == "could not start";
}

bool output_reason(const std::string& reason)
{
    return reason == "disk full" || reason == "folder not writable" || reason == "output failed";
}

// "[tcp @ 0x55d0c0a0] Connection to ... failed" -> "tcp: Connection to ... failed".
std::string readable_line(const std::string& line)
{
    const size_t at = line.find(" @ 0x");
    const size_t close = line.find("] ");
    if (line.empty() || line[0] != '[' || at == std::string::npos || close == std::string::npos || at > close) {
        return line;
    }
    return line.substr(1, at - 1) + ": " + line.substr(close + 2);
}

}  // namespace

RecordingSupervisor::RecordingSupervisor(const CommandLine& options, Reread reread, RunSummary& summary,
                                         StatusBoard& board, HistoryIndex& history)
    : options(options),
      reread(std::move(reread)),
      summary(summary),
      board(board),
      history(history),
      hooks(options.hookJobs, std::chrono::seconds(options.hookTimeoutSeconds)),
      keeper(options.minFree,
             [&board, &history](const std::string& id, const std::string& path) {
                 board.file_deleted(id, path);
                 history.file_deleted(id, path);
             }),
      probe([](const std::string& id) {
          Event event;
          event.kind = Event::kAnswered;
          event.id = id;
          events().push(std::move(event));
      }),
      nextRelist(Clock::now() + kRelist)
{
    for (const CameraSettings& settings : options.cameras) {
        add(settings);
    }
}

void RecordingSupervisor::add(const CameraSettings& settings)
{
    Camera& camera = cameras[settings.id];
    camera.settings = settings;
    order.push_back(settings.id);
}

void RecordingSupervisor::publish_settings()
{
    std::vector<CameraSettings> all;
    for (const std::string& id : order) {
        const Camera& camera = cameras.at(id);
        // A camera stopping to be removed is no longer the keeper's.
        if (camera.afterEnd != CameraNow::kRemove) {
            all.push_back(camera.afterEnd == CameraNow::kReplace ? camera.next : camera.settings);
        }
    }
    keeper.set_cameras(all);
    for (const CameraSettings& settings : all) {
        board.set_camera(settings, keeper.files(settings.id));
    }
    publish_files();
}

void RecordingSupervisor::publish_files()
{
    keeperListings = keeper.listings();
    for (const std::string& id : order) {
        const Camera& camera = cameras.at(id);
        if (camera.afterEnd != CameraNow::kRemove) {
            const CameraSettings& settings = camera.afterEnd == CameraNow::kReplace ? camera.next : camera.settings;
            history.set_camera(id, settings.prefix, keeper.files(id));
        }
    }
}

void RecordingSupervisor::follow_files_in_progress()
{
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (auto& entry : cameras) {
        Camera& camera = entry.second;
        if (camera.state != Camera::kRunning && camera.state != Camera::kStopping) {
            continue;
        }
        const std::string& prefix = camera.settings.prefix;
        // A name begun in the last seconds: the loop looks every second or sooner.
        FileInProgress found = find_file_in_progress(prefix, std::max(camera.searchFrom, now - 5), now + 1,
                                                     camera.current.found() ? camera.current.begun : camera.lastBegun,
                                                     camera.current.found() ? camera.current.counter : camera.lastCounter);
        if (!found.found() && camera.current.found() && file_in_progress_size(prefix, camera.current)) {
            found = camera.current;
        }
        if (found.found() && !camera.current.found() && !camera.recorded) {
            camera.recorded = true;
            history.up(entry.first, unix_now());
            board.set_state(entry.first, camera.state == Camera::kRunning ? "recording" : "stopping");
        }
        if (found.found() || camera.current.found()) {
            camera.current = found;
            history.set_in_progress(entry.first, found);
        }
    }
}

ExitCode RecordingSupervisor::run()
{
    if (options.durationSeconds > 0) {
        durationDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.durationSeconds));
    }
    publish_settings();  // old files go before the first new one is written
    for (const std::string& id : order) {
        start(cameras.at(id));
    }
    notify_ready("recording " + plural(cameras.size(), "camera"));
    for (;;) {
        notify_watchdog();
        if (!stopping && count(Camera::kRunning) + count(Camera::kWaiting) + count(Camera::kStopping) == 0) {
            print_line("-", "gave-up", "every recording has ended and --no-restart is given");
            finish_hooks();
            return kExitGaveUp;
        }
        if (stopping && count(Camera::kStopping) == 0) {
            finish_hooks();
            return kExitStopped;
        }
        Event event;
        if (events().pop_until(next_deadline(), event)) {
            handle(event);
            if (forced) {
                hooks.kill_all();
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
            hooks.kill_all();
            return kExitNotWaited;
        }
        keeper.tick();
        if (keeper.listings() != keeperListings) {
            publish_files();  // the keeper read the folders again
        }
        if (now >= nextRelist) {
            nextRelist = now + kRelist;
            history.relist_removed();
        }
        follow_files_in_progress();
        for (auto& entry : cameras) {
            Camera& camera = entry.second;
            if (camera.state == Camera::kWaiting && now >= camera.restartAt) {
                ++camera.restarts;
                summary.add_restart(camera.settings.id);
                board.add_restart(camera.settings.id);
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
    camera.reason.clear();
    camera.reasonLine.clear();
    camera.outputFailed = false;
    camera.recorded = false;
    camera.current = {};
    camera.searchFrom = static_cast<int64_t>(std::time(nullptr)) - 1;
    probe.forget(settings.id);
    board.set_next_retry(settings.id, 0, false);
    board.set_state(settings.id, "connecting");  // before the line: whoever reads it may ask the board
    print_line(settings.id, camera.restarts > 0 ? "restart" : "start", text);
    camera.state = Camera::kRunning;
    camera.startedAt = Clock::now();
    keeper.set_recording(settings.id, true);
    new_save_mp4(settings.id.c_str(), settings.input.c_str(), settings.prefix.c_str(), settings.segmentSeconds);
}

void RecordingSupervisor::start_anew(Camera& camera, const CameraSettings& settings)
{
    // Files an earlier run left in progress under a prefix not yet looked at.
    if (settings.prefix != camera.settings.prefix) {
        recover_before_start(settings);
    }
    camera.settings = settings;
    camera.afterEnd = CameraNow::kNothing;
    camera.backoff = RestartBackoff();
    camera.restarts = 0;
    start(camera);
}

void RecordingSupervisor::recover_before_start(const CameraSettings& settings)
{
    std::vector<std::string> busy;
    for (const auto& entry : cameras) {
        const Camera& other = entry.second;
        if (other.state == Camera::kRunning || other.state == Camera::kStopping) {
            busy.push_back(other.settings.prefix);
        }
    }
    recover_left_files({settings}, busy);
}

void RecordingSupervisor::handle(const Event& event)
{
    if (event.kind == Event::kSignal) {
        if (event.signal == SIGHUP) {
            if (!stopping) {
                reload();
            }
        } else if (!stopping) {
            stop_all(signal_name(event.signal));
        } else {
            print_line("-", "exit",
                       std::string("second ") + signal_name(event.signal) + ": not waiting for " +
                           ids_in(Camera::kStopping));
            forced = true;
        }
        return;
    }
    const auto found = cameras.find(event.id);
    if (found == cameras.end()) {
        print_line(event.id.empty() ? "-" : event.id, event.status.c_str(), event.detail);
        return;
    }
    Camera& camera = found->second;
    if (event.kind == Event::kLogLine) {
        on_log_line(camera, event);
        return;
    }
    if (event.kind == Event::kAnswered) {
        if (camera.state == Camera::kWaiting) {
            print_line(camera.settings.id, "answers", "the camera answers again: restarting now");
            camera.restartAt = Clock::now();
        }
        return;
    }
    if (event.status == "file") {
        on_file(camera, event.detail);
        keeper.file_closed(camera.settings.id, event.detail);
    } else if (event.status == "end") {
        if (!on_end(camera)) {
            order.erase(std::find(order.begin(), order.end(), event.id));
            cameras.erase(found);
        }
    } else {
        if (event.status == "dropped" || event.status == "refused") {
            board.add_loss(camera.settings.id, event.status, event.detail);
        }
        const size_t ofVideo = event.detail.find(" s of video");
        if (event.status == "dropped" && ofVideo != std::string::npos) {
            const size_t from = event.detail.rfind(' ', ofVideo - 1);
            const double seconds = std::atof(event.detail.c_str() + (from == std::string::npos ? 0 : from + 1));
            history.dropped(camera.settings.id, unix_now(), seconds);
        }
        print_line(camera.settings.id, event.status.c_str(), event.detail);
    }
}

void RecordingSupervisor::on_log_line(Camera& camera, const Event& event)
{
    if (camera.state != Camera::kRunning && camera.state != Camera::kStopping) {
        return;
    }
    if (event.status == "output failed") {
        camera.outputFailed = true;
    } else if (!event.status.empty() && camera.reason.empty()) {
        // The first reason is the cause; what follows is mostly its consequences.
        camera.reason = event.status;
        camera.reasonLine = readable_line(event.detail);
    }
    if (camera.reasonLine.empty() && event.status != "output failed") {
        camera.reasonLine = readable_line(event.detail);
    }
}

std::string RecordingSupervisor::failure_of(const Camera& camera) const
{
    if (!camera.reason.empty()) {
        return camera.reason;
    }
    if (camera.outputFailed) {
        // The library says only that it could not write: the folder tells why.
        const std::string folder = prefix_folder(camera.settings.prefix);
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            return "folder not writable";
        }
        const DiskSpace space = disk_space(folder);
        if (space.ok && space.available < 1024 * 1024) {
            return "disk full";
        }
        return "output failed";
    }
    return camera.recorded ? "stream ended" : "could not start";
}

void RecordingSupervisor::on_file(Camera& camera, const std::string& path)
{
    const std::string& id = camera.settings.id;
    const FileFacts facts = read_file_facts(path);
    history.file_closed(id, path, facts);
    // It recorded up to here: what its lines said before is not why it may fail later.
    camera.reason.clear();
    camera.reasonLine.clear();
    camera.outputFailed = false;
    int64_t reportedBegun = 0;
    unsigned reportedCounter = 0;
    if (parse_recorded_name(std::filesystem::path(path).filename().string(),
                            std::filesystem::path(camera.settings.prefix).filename().string(), reportedBegun,
                            reportedCounter) &&
        (reportedBegun > camera.lastBegun || (reportedBegun == camera.lastBegun && reportedCounter > camera.lastCounter))) {
        camera.lastBegun = reportedBegun;
        camera.lastCounter = reportedCounter;
        camera.searchFrom = std::max(camera.searchFrom, reportedBegun);
        const bool newer = camera.current.begun > reportedBegun ||
                           (camera.current.begun == reportedBegun && camera.current.counter > reportedCounter);
        if (!newer) {
            camera.current = {};  // the one in progress is closed; the next is looked for
        }
    }
    if (!camera.recorded && camera.state == Camera::kRunning) {
        camera.recorded = true;
        history.up(id, unix_now());
        board.set_state(id, "recording");
    }
    // Counted before it is printed: whoever has read the line finds the file on the board.
    summary.add_file(id, path, facts);
    board.add_file(id, path, facts);
    print_line(id, "file", path + " " + describe(facts));
    if (camera.settings.onFile.empty()) {
        return;
    }
    int64_t begun = 0;
    unsigned counter = 0;
    const std::string base = std::filesystem::path(camera.settings.prefix).filename().string();
    if (!parse_recorded_name(std::filesystem::path(path).filename().string(), base, begun, counter)) {
        begun = static_cast<int64_t>(std::time(nullptr) - static_cast<std::time_t>(facts.seconds));
    }
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", facts.seconds);
    hooks.submit({id, "on-file", path, camera.settings.onFile.argv(),
                  {"VDZ_EVENT=file", "VDZ_ID=" + id, "VDZ_PATH=" + path, "VDZ_START=" + std::to_string(begun),
                   std::string("VDZ_DURATION=") + duration, "VDZ_SIZE=" + std::to_string(facts.bytes),
                   std::string("VDZ_PLAYABLE=") + (facts.playable ? "1" : "0")}});
}

void RecordingSupervisor::run_end_hook(const Camera& camera, const std::string& how, Clock::duration ran)
{
    if (camera.settings.onEnd.empty()) {
        return;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(ran).count());
    const std::string& id = camera.settings.id;
    hooks.submit({id, "on-end", "", camera.settings.onEnd.argv(),
                  {"VDZ_EVENT=end", "VDZ_ID=" + id, "VDZ_RAN=" + std::string(seconds), "VDZ_HOW=" + how,
                   "VDZ_RESTARTS=" + std::to_string(camera.restarts)}});
}

void RecordingSupervisor::finish_hooks()
{
    if (hooks.pending() == 0) {
        hooks.drain(Clock::now());  // no wait: what finished hooks left running goes
        return;
    }
    const Clock::time_point deadline =
        std::max(stopDeadline == Clock::time_point::max() ? Clock::now() : stopDeadline,
                 Clock::now() + std::chrono::seconds(options.hookTimeoutSeconds) + std::chrono::seconds(1));
    print_line("-", "stop", "waiting for " + plural(hooks.pending(), "hook") + " to finish");
    if (!hooks.drain(deadline)) {
        print_line("-", "exit", "hooks still running: killed");
        hooks.kill_all();
        hooks.drain(Clock::now() + std::chrono::seconds(2));
    }
}

bool RecordingSupervisor::on_end(Camera& camera)
{
    const Clock::time_point now = Clock::now();
    const std::string ran = "after " + seconds_text(now - camera.startedAt);
    keeper.set_recording(camera.settings.id, false);
    camera.current = {};
    history.set_in_progress(camera.settings.id, {});
    switch (camera.state) {
    case Camera::kStopping:
        camera.state = Camera::kDone;
        if (!stopping) {
            history.down(camera.settings.id, unix_now(), camera.afterEnd == CameraNow::kReplace ? "restart" : "stopped");
        }
        board.set_state(camera.settings.id, "stopped");
        if (!stopping && camera.afterEnd == CameraNow::kRemove) {
            // Off the page before the line: whoever reads it may ask the page at once.
            board.remove_camera(camera.settings.id);
            history.unconfigure(camera.settings.id);
            print_line(camera.settings.id, "end", ran + "; removed from the config");
            run_end_hook(camera, "removed", now - camera.startedAt);
            return false;
        }
        if (!stopping && camera.afterEnd == CameraNow::kReplace) {
            print_line(camera.settings.id, "end", ran + "; restarted with its new settings");
            run_end_hook(camera, "changed", now - camera.startedAt);
            start_anew(camera, camera.next);
            return true;
        }
        print_line(camera.settings.id, "end", ran + "; stopped");
        run_end_hook(camera, "stopped", now - camera.startedAt);
        return true;
    case Camera::kRunning: {
        const std::string& id = camera.settings.id;
        const std::string reason = failure_of(camera);
        const std::string why = ran + ": " + reason + (camera.reasonLine.empty() ? "" : " (" + camera.reasonLine + ")");
        const double at = unix_now();
        board.add_failure(id);
        board.set_error(id, reason, camera.reasonLine, at);
        history.set_in_progress(id, {});
        history.down(id, at, (output_reason(reason) ? "recording failed: " : "camera down: ") + reason);
        board.set_state(id, options.restart ? "waiting" : "stopped");
        if (!options.restart) {
            camera.state = Camera::kDone;
            print_line(id, "end", why + "; not restarted (--no-restart)");
            run_end_hook(camera, "failed", now - camera.startedAt);
            return true;
        }
        const std::chrono::seconds delay = camera.backoff.next(now - camera.startedAt);
        camera.state = Camera::kWaiting;
        camera.restartAt = now + delay;
        const bool probing = worth_probing(reason);
        if (probing) {
            probe.watch(id, camera.settings.input);
        }
        board.set_next_retry(id, at + static_cast<double>(delay.count()), probing);
        print_line(id, "end", why + "; restart in " + std::to_string(delay.count()) + " s");
        run_end_hook(camera, "failed", now - camera.startedAt);
        return true;
    }
    case Camera::kWaiting:
    case Camera::kDone:
        // The command starts an id again only after its "end": this one is not ours.
        print_line(camera.settings.id, "end", "unexpected (recording not running)");
        return true;
    }
    return true;
}

void RecordingSupervisor::stop_all(const std::string& why)
{
    stopping = true;
    stopDeadline = Clock::now() + std::chrono::seconds(options.stopTimeoutSeconds);
    for (auto& entry : cameras) {
        Camera& camera = entry.second;
        if (camera.state == Camera::kRunning) {
            camera.state = Camera::kStopping;
            board.set_state(camera.settings.id, "stopping");
            stop_save_mp4(camera.settings.id.c_str());
        } else if (camera.state == Camera::kWaiting) {
            camera.state = Camera::kDone;
            probe.forget(camera.settings.id);
            board.set_next_retry(camera.settings.id, 0, false);
            board.set_state(camera.settings.id, "stopped");
        }
    }
    const size_t running = count(Camera::kStopping);
    notify_stopping(why);
    print_line("-", "stop", why + (running == 0 ? ": no recording running"
                                                : ": waiting for " + plural(running, "recording") + " to end"));
}

void RecordingSupervisor::stop_for_reload(Camera& camera, CameraNow::AfterEnd then)
{
    camera.afterEnd = then;
    if (camera.state == Camera::kRunning) {
        camera.state = Camera::kStopping;
        board.set_state(camera.settings.id, "stopping");
        stop_save_mp4(camera.settings.id.c_str());
    }
}

void RecordingSupervisor::reload()
{
    notify_reloading();
    ReloadedConfig fresh;
    fresh.errors = reread(fresh.cameras);
    apply_reload(plan_reload(cameras_now(), fresh));
}

std::vector<CameraNow> RecordingSupervisor::cameras_now() const
{
    std::vector<CameraNow> now;
    for (const auto& entry : cameras) {
        const Camera& camera = entry.second;
        CameraNow view;
        view.settings = camera.settings;
        view.recording = camera.state == Camera::kRunning || camera.state == Camera::kStopping;
        view.afterEnd = camera.afterEnd;
        view.next = camera.next;
        now.push_back(view);
    }
    return now;
}

void RecordingSupervisor::apply_reload(const ReloadPlan& plan)
{
    if (plan.refused) {
        notify_ready(plan.refusedStatus);
        for (const std::string& line : plan.lines) {
            print_line("-", "reload", line);
        }
        return;
    }
    for (const std::string& input : plan.newInputs) {
        add_ffmpeg_log_secrets(credential_forms(input));
    }
    for (const CameraReload& change : plan.cameras) {
        if (change.action == ReloadAction::kStart) {
            continue;  // once the line is printed, below
        }
        Camera& camera = cameras.at(change.id);
        switch (change.action) {
        case ReloadAction::kKeep:
        case ReloadAction::kStart:
            break;
        case ReloadAction::kApplyInPlace:
            (camera.afterEnd == CameraNow::kReplace ? camera.next : camera.settings) = change.settings;
            break;
        case ReloadAction::kRestartAtEnd:
            camera.next = change.settings;
            stop_for_reload(camera, CameraNow::kReplace);
            break;
        case ReloadAction::kStartAgain:
            start_anew(camera, change.settings);
            break;
        case ReloadAction::kRemoveAtEnd:
            stop_for_reload(camera, CameraNow::kRemove);
            break;
        case ReloadAction::kForget:
            order.erase(std::find(order.begin(), order.end(), change.id));
            board.remove_camera(change.id);
            history.unconfigure(change.id);
            probe.forget(change.id);
            cameras.erase(change.id);
            break;
        }
    }
    notify_ready("recording " + plural(cameras.size(), "camera") + " (reloaded)");
    const std::string shortfall = descriptor_shortfall(cameras.size());
    if (!shortfall.empty()) {
        print_line("-", "warning", shortfall);
    }
    for (const std::string& line : plan.lines) {
        print_line("-", "reload", line);
    }
    std::vector<std::string> added;
    for (const CameraReload& change : plan.cameras) {
        if (change.action == ReloadAction::kStart) {
            add(change.settings);
            added.push_back(change.id);
        }
    }
    // Before the keeper and the board list the new cameras' files, as at start.
    for (const std::string& id : added) {
        recover_before_start(cameras.at(id).settings);
    }
    publish_settings();
    for (const std::string& id : added) {
        start(cameras.at(id));
    }
}

RecordingSupervisor::Clock::time_point RecordingSupervisor::next_deadline() const
{
    Clock::time_point next = std::min({Clock::now() + kLongestWait, durationDeadline, stopDeadline});
    for (const auto& entry : cameras) {
        if (entry.second.state == Camera::kWaiting) {
            next = std::min(next, entry.second.restartAt);
        }
    }
    return next;
}

size_t RecordingSupervisor::count(Camera::State state) const
{
    return static_cast<size_t>(std::count_if(cameras.begin(), cameras.end(), [state](const auto& entry) {
        return entry.second.state == state;
    }));
}

std::string RecordingSupervisor::ids_in(Camera::State state) const
{
    std::string ids;
    for (const std::string& id : order) {
        if (cameras.at(id).state == state) {
            ids += (ids.empty() ? "" : ", ") + id;
        }
    }
    return ids;
}
