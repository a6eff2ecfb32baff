// Runs every camera's recording through the library until the user stops the command or
// every recording has ended for good: restarts the ones that end on their own (with
// RestartBackoff), carries out what a reloaded config changes (SIGHUP: reload_plan.h), prints
// each event, and reads closed files back. Everything here runs on the main thread; the library's threads only queue
// reports (process/event_queue.h).
#ifndef VDZ_TOOLS_RECORDING_SUPERVISOR_H
#define VDZ_TOOLS_RECORDING_SUPERVISOR_H

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "history/history_index.h"
#include "hooks/hook_runner.h"
#include "process/event_queue.h"
#include "process/reach_probe.h"
#include "reload_plan.h"
#include "restart_backoff.h"
#include "retention/retention_keeper.h"
#include "status/run_summary.h"
#include "status/status_board.h"

class RecordingSupervisor {
public:
    // reread gives the cameras of the config as it is now, or the errors that refuse it.
    using Reread = std::function<std::string(std::vector<CameraSettings>&)>;

    // The board shows each camera's state and counters, the history its files and gaps (the
    // status page).
    RecordingSupervisor(const CommandLine& options, Reread reread, RunSummary& summary, StatusBoard& board,
                        HistoryIndex& history);

    // Starts every camera and returns when the run is over. kExitNotWaited means that
    // recordings may still be running: the caller must leave without running destructors.
    ExitCode run();

private:
    using Clock = std::chrono::steady_clock;

    struct Camera {
        CameraSettings settings;
        enum State { kRunning, kWaiting, kStopping, kDone } state = kDone;
        Clock::time_point startedAt;
        Clock::time_point restartAt;
        RestartBackoff backoff;
        unsigned restarts = 0;
        // Asked to stop by a reload: removed at its end, or started again with next.
        CameraNow::AfterEnd afterEnd = CameraNow::kNothing;
        CameraSettings next;
        // Of the recording running now: the first reason its lines gave for a failure, the
        // line, whether its output failed, whether it recorded at all.
        std::string reason, reasonLine;
        bool outputFailed = false;
        bool recorded = false;
        // Its file in progress, looked for by name from searchFrom on, after the last reported.
        FileInProgress current;
        int64_t searchFrom = 0;
        int64_t lastBegun = -1;
        unsigned lastCounter = 0;
    };

    void add(const CameraSettings& settings);
    void start(Camera& camera);
    // Starts the camera again with other settings, as if for the first time.
    void start_anew(Camera& camera, const CameraSettings& settings);
    // Before a reload starts a camera under a prefix not yet looked at: finishes the files
    // left in progress there, leaving those of the recordings that run on.
    void recover_before_start(const CameraSettings& settings);
    void handle(const Event& event);
    void on_file(Camera& camera, const std::string& path);
    void on_log_line(Camera& camera, const Event& event);
    // Why the recording that just ended on its own failed, in plain words.
    std::string failure_of(const Camera& camera) const;
    // Looks for each recording camera's file in progress (a few stat calls each).
    void follow_files_in_progress();
    // The keeper's listing into the history, for every camera.
    void publish_files();
    void run_end_hook(const Camera& camera, const std::string& how, Clock::duration ran);
    // Waits for the hooks still running before the command exits.
    void finish_hooks();
    // Returns false when the camera is gone (removed by a reload).
    bool on_end(Camera& camera);
    void stop_all(const std::string& why);
    void reload();
    std::vector<CameraNow> cameras_now() const;
    void apply_reload(const ReloadPlan& plan);
    void stop_for_reload(Camera& camera, CameraNow::AfterEnd then);
    // Tells the retention keeper and the status board the settings of the cameras now.
    void publish_settings();
    Clock::time_point next_deadline() const;
    size_t count(Camera::State state) const;
    std::string ids_in(Camera::State state) const;

    const CommandLine& options;
    Reread reread;
    RunSummary& summary;
    StatusBoard& board;
    HistoryIndex& history;
    HookRunner hooks;
    RetentionKeeper keeper;
    ReachProbe probe;
    unsigned keeperListings = 0;
    Clock::time_point nextRelist;
    std::map<std::string, Camera> cameras;
    std::vector<std::string> order;  // ids as they were added, for messages
    bool stopping = false;
    bool forced = false;
    Clock::time_point durationDeadline = Clock::time_point::max();
    Clock::time_point stopDeadline = Clock::time_point::max();
};

#endif
