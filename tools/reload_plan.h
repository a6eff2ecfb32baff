// What a reread config (SIGHUP) changes: which cameras start, stop, start again with new
// settings or record on untouched, and the lines that say so. Worked out without touching
// anything, so that the supervisor only carries the plan out.
#ifndef VDZ_TOOLS_RELOAD_PLAN_H
#define VDZ_TOOLS_RELOAD_PLAN_H

#include <string>
#include <vector>

#include "config/camera_settings.h"

// One of the supervisor's cameras as the config is read again.
struct CameraNow {
    CameraSettings settings;  // what its recording records, or last recorded
    bool recording = false;   // a recording runs, or is ending
    // What an earlier reload asked of the end of that recording.
    enum AfterEnd { kNothing, kRemove, kReplace } afterEnd = kNothing;
    CameraSettings next;  // kReplace: what it records after that
};

// The config as read again: its cameras, or the errors that refuse it (one a line).
struct ReloadedConfig {
    std::vector<CameraSettings> cameras;
    std::string errors;
};

enum class ReloadAction {
    kKeep,          // unchanged: records on untouched
    kApplyInPlace,  // retention or hooks only: the new settings apply without a gap
    kRestartAtEnd,  // what it records changes: stopped now, started with the new settings at its end
    kStartAgain,    // what it records changes while no recording runs: started now
    kStart,         // new in the config: started once the reload line is printed
    kRemoveAtEnd,   // gone from the config: stopped now, forgotten at its end
    kForget,        // gone from the config while no recording runs: forgotten now
};

struct CameraReload {
    std::string id;
    ReloadAction action = ReloadAction::kKeep;
    CameraSettings settings;  // the new settings; empty for a camera gone from the config
};

struct ReloadPlan {
    bool refused = false;
    std::string refusedStatus;  // for systemd, when refused
    // The "reload" lines, in order: what changed, or each error and that nothing did.
    std::vector<std::string> lines;
    // Inputs not recorded before, whose credentials FFmpeg's log must hide from now on.
    std::vector<std::string> newInputs;
    // In the order they are carried out: the config's cameras as it lists them, then the
    // ones gone from it by id.
    std::vector<CameraReload> cameras;
};

ReloadPlan plan_reload(const std::vector<CameraNow>& old, const ReloadedConfig& fresh);

#endif
