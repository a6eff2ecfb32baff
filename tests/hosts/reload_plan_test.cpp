// What a reread config changes, worked out from the cameras as they are and the config as it
// now reads: which cameras start, stop, start again or record on, and the lines printed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reload_plan.h"

namespace {

CameraSettings camera(const std::string& id)
{
    CameraSettings settings;
    settings.id = id;
    settings.input = "rtsp://192.0.2.1/" + id;
    settings.prefix = "recordings/" + id;
    return settings;
}

template <typename Edit>
CameraSettings edited(CameraSettings settings, Edit edit)
{
    edit(settings);
    return settings;
}

CameraNow recording(const CameraSettings& settings, CameraNow::AfterEnd afterEnd = CameraNow::kNothing,
                    const CameraSettings& next = CameraSettings())
{
    CameraNow now;
    now.settings = settings;
    now.recording = true;
    now.afterEnd = afterEnd;
    now.next = next;
    return now;
}

// Waiting for a restart after its recording failed, or done with --no-restart.
CameraNow idle(const CameraSettings& settings)
{
    CameraNow now;
    now.settings = settings;
    return now;
}

const char* action_name(ReloadAction action)
{
    switch (action) {
    case ReloadAction::kKeep:
        return "keep";
    case ReloadAction::kApplyInPlace:
        return "apply";
    case ReloadAction::kRestartAtEnd:
        return "restart-at-end";
    case ReloadAction::kStartAgain:
        return "start-again";
    case ReloadAction::kStart:
        return "start";
    case ReloadAction::kRemoveAtEnd:
        return "remove-at-end";
    case ReloadAction::kForget:
        return "forget";
    }
    return "?";
}

std::string joined(const std::vector<std::string>& texts, const char* between)
{
    std::string out;
    for (const std::string& text : texts) {
        out += (out.empty() ? "" : between) + text;
    }
    return out;
}

TEST(ReloadPlan, StartsStopsAndRestartsWhatTheConfigChangesAndSaysSo)
{
    const CameraSettings a = camera("a");
    const CameraSettings b = camera("b");
    const CameraSettings moved = edited(a, [](CameraSettings& s) { s.prefix = "elsewhere/a"; });
    const CameraSettings longer = edited(a, [](CameraSettings& s) { s.segmentSeconds = 300; });
    const CameraSettings silent = edited(a, [](CameraSettings& s) { s.audio = false; });
    const CameraSettings otherInput = edited(a, [](CameraSettings& s) { s.input = "rtsp://192.0.2.9/a"; });
    const CameraSettings kept7d = edited(a, [](CameraSettings& s) { s.retention.maxAgeSeconds = 7 * 86400; });
    const CameraSettings hooked = edited(a, [](CameraSettings& s) { s.onEnd.words = {"/usr/bin/true"}; });
    const CameraSettings renamed = edited(a, [](CameraSettings& s) { s.id = "door"; });
    const struct {
        const char* name;
        std::vector<CameraNow> old;
        ReloadedConfig fresh;
        const char* lines;    // the "reload" lines, one a line
        const char* actions;  // "id action", in the order carried out
        std::vector<std::string> newInputs;
        const char* refusedStatus;
    } cases[] = {
        {"nothing changed", {recording(a), idle(b)}, {{a, b}, ""}, "0 added, 0 removed, 0 changed, 2 unchanged",
         "a keep, b keep", {}, ""},
        {"added", {recording(a)}, {{a, b}, ""}, "1 added (b), 0 removed, 0 changed, 1 unchanged", "a keep, b start",
         {b.input}, ""},
        {"removed, recording and idle, by id",
         {recording(camera("z")), idle(camera("y")), recording(a)},
         {{a}, ""},
         "0 added, 2 removed (y, z), 0 changed, 1 unchanged",
         "a keep, y forget, z remove-at-end",
         {},
         ""},
        {"input changed", {recording(a)}, {{otherInput}, ""}, "0 added, 0 removed, 1 changed (a), 0 unchanged",
         "a restart-at-end", {otherInput.input}, ""},
        {"prefix changed", {recording(a)}, {{moved}, ""}, "0 added, 0 removed, 1 changed (a), 0 unchanged",
         "a restart-at-end", {}, ""},
        {"segment changed", {recording(a)}, {{longer}, ""}, "0 added, 0 removed, 1 changed (a), 0 unchanged",
         "a restart-at-end", {}, ""},
        {"sound switched off", {recording(a)}, {{silent}, ""}, "0 added, 0 removed, 1 changed (a), 0 unchanged",
         "a restart-at-end", {}, ""},
        {"prefix changed while waiting for a restart", {idle(a)}, {{moved}, ""},
         "0 added, 0 removed, 1 changed (a), 0 unchanged", "a start-again", {}, ""},
        {"retention only", {recording(a)}, {{kept7d}, ""}, "0 added, 0 removed, 1 changed (a), 0 unchanged",
         "a apply", {}, ""},
        {"hooks only", {idle(a)}, {{hooked}, ""}, "0 added, 0 removed, 1 changed (a), 0 unchanged", "a apply", {},
         ""},
        {"id renamed", {recording(a)}, {{renamed}, ""}, "1 added (door), 1 removed (a), 0 changed, 0 unchanged",
         "door start, a remove-at-end", {renamed.input}, ""},
        {"added and changed in the config's order",
         {recording(a), recording(b)},
         {{camera("d"), edited(b, [](CameraSettings& s) { s.input += "2"; }), camera("c"), a}, ""},
         "2 added (d, c), 0 removed, 1 changed (b), 1 unchanged",
         "d start, b restart-at-end, c start, a keep",
         {camera("d").input, b.input + "2", camera("c").input},
         ""},
        {"the settings a pending restart brings count", {recording(a, CameraNow::kReplace, longer)}, {{longer}, ""},
         "0 added, 0 removed, 0 changed, 1 unchanged", "a keep", {}, ""},
        {"retention of a pending restart's settings",
         {recording(a, CameraNow::kReplace, longer)},
         {{edited(longer, [](CameraSettings& s) { s.retention.maxBytes = 1 << 30; })}, ""},
         "0 added, 0 removed, 1 changed (a), 0 unchanged",
         "a apply",
         {},
         ""},
        {"back in the config while being removed", {recording(a, CameraNow::kRemove)}, {{a}, ""},
         "0 added, 0 removed, 1 changed (a), 0 unchanged", "a restart-at-end", {}, ""},
        {"being removed already", {recording(a), recording(b, CameraNow::kRemove)}, {{a}, ""},
         "0 added, 0 removed, 0 changed, 1 unchanged", "a keep", {}, ""},
        {"a config with errors",
         {recording(a)},
         {{}, "c.yaml:3: segment must be a whole number\nc.yaml:7: camera without input"},
         "refused: c.yaml:3: segment must be a whole number\nrefused: c.yaml:7: camera without input\n"
         "refused: the cameras go on as they were",
         "",
         {},
         "reload refused: c.yaml:3: segment must be a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReloadPlan plan = plan_reload(c.old, c.fresh);
        EXPECT_EQ(joined(plan.lines, "\n"), c.lines);
        std::vector<std::string> actions;
        for (const CameraReload& change : plan.cameras) {
            actions.push_back(change.id + " " + action_name(change.action));
            // Every camera still in the config goes on with its settings as the config has them now.
            for (const CameraSettings& settings : c.fresh.cameras) {
                if (settings.id == change.id) {
                    EXPECT_EQ(change.settings, settings) << change.id;
                }
            }
        }
        EXPECT_EQ(joined(actions, ", "), c.actions);
        EXPECT_EQ(plan.newInputs, c.newInputs);
        EXPECT_EQ(plan.refused, std::string(c.refusedStatus) != "");
        EXPECT_EQ(plan.refusedStatus, c.refusedStatus);
    }
}

}  // namespace
