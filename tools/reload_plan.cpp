/*
 * Compares the cameras as they are now with a freshly read config and works out what a reload has
 * to do, without doing any of it. A config with errors ends the comparison at once: the plan is
 * marked refused and holds only messages. Otherwise each configured camera is matched by id and
 * given an action, then the cameras the config no longer lists are added for removal, and one
 * summary line counts the outcome.
 */
#include "reload_plan.h"

#include <map>
#include <set>
#include <sstream>

namespace {

// "2 added (door, yard)", "0 removed".
std::string id_list(const char* what, const std::vector<std::string>& ids)
{
    std::string text = std::to_string(ids.size()) + " " + what;
    for (size_t i = 0; i < ids.size(); ++i) {
        text += (i == 0 ? " (" : ", ") + ids[i] + (i + 1 == ids.size() ? ")" : "");
    }
    return text;
}

ReloadAction action_for(const CameraNow& camera, const CameraSettings& settings)
{
    // A camera being removed records nothing to come: whatever the config says now is a change.
    const bool removing = camera.afterEnd == CameraNow::kRemove;
    // What it will record once the reloads already asked of it are done.
    const CameraSettings& coming = camera.afterEnd == CameraNow::kReplace ? camera.next : camera.settings;
    if (!removing && coming == settings) {
        return ReloadAction::kKeep;
    }
    // These four fields decide whether the recording itself must change; a difference in any other
    // setting is applied without ending it.
    const bool sameRecording = !removing && coming.input == settings.input && coming.prefix == settings.prefix &&
                               coming.segmentSeconds == settings.segmentSeconds && coming.audio == settings.audio;
    if (sameRecording) {
        return ReloadAction::kApplyInPlace;
    }
    // With A recording and B pending in next, a reload back to A's input still gives
    // kRestartAtEnd, because A is compared with B.
    return camera.recording ? ReloadAction::kRestartAtEnd : ReloadAction::kStartAgain;
}

}  // namespace

ReloadPlan plan_reload(const std::vector<CameraNow>& old, const ReloadedConfig& fresh)
{
    ReloadPlan plan;
    if (!fresh.errors.empty()) {
        plan.refused = true;
        // The status takes just the first error; without a newline, find returns npos and substr
        // keeps the whole text.
        plan.refusedStatus = "reload refused: " + fresh.errors.substr(0, fresh.errors.find('\n'));
        std::istringstream lines(fresh.errors);
        for (std::string line; std::getline(lines, line);) {
            plan.lines.push_back("refused: " + line);
        }
        plan.lines.push_back("refused: the cameras go on as they were");
        return plan;
    }
    // The pointers refer into old, which must stay unmodified while the map is used.
    std::map<std::string, const CameraNow*> byId;
    for (const CameraNow& camera : old) {
        byId[camera.settings.id] = &camera;
    }
    std::vector<std::string> added, removed, changed;
    size_t unchanged = 0;
    std::set<std::string> listed;
    for (const CameraSettings& settings : fresh.cameras) {
        listed.insert(settings.id);
        const auto found = byId.find(settings.id);
        // Compared with the settings in use, not next, so an input still waiting to replace
        // another is listed again.
        if (found == byId.end() || found->second->settings.input != settings.input) {
            plan.newInputs.push_back(settings.input);
        }
        if (found == byId.end()) {
            added.push_back(settings.id);
            plan.cameras.push_back({settings.id, ReloadAction::kStart, settings});
            continue;
        }
        const ReloadAction action = action_for(*found->second, settings);
        if (action == ReloadAction::kKeep) {
            ++unchanged;
        } else {
            changed.push_back(settings.id);
        }
        plan.cameras.push_back({settings.id, action, settings});
    }
    for (const auto& entry : byId) {
        const CameraNow& camera = *entry.second;
        // One already being removed was counted by the reload that removed it.
        if (listed.count(entry.first) || camera.afterEnd == CameraNow::kRemove) {
            continue;
        }
        removed.push_back(entry.first);
        // Removals carry default settings, so only their id and action mean anything.
        plan.cameras.push_back(
            {entry.first, camera.recording ? ReloadAction::kRemoveAtEnd : ReloadAction::kForget, CameraSettings()});
    }
    plan.lines.push_back(id_list("added", added) + ", " + id_list("removed", removed) + ", " +
                         id_list("changed", changed) + ", " + std::to_string(unchanged) + " unchanged");
    return plan;
}
