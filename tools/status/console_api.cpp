/*
 * Three query functions read their parameters, ask the history or a gathered set of facts, and
 * copy the result field by field into JSON. Bad ranges, widths and counts are refused with a plain
 * text 400 before the history is asked. Values that are not known or not set mostly go out as
 * null, so that a reader can tell them from a real zero. Times are Unix seconds, and nothing is
 * kept between calls.
 */
#include "status/console_api.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "config/value_parsers.h"
#include "http/percent_encoding.h"

namespace {

// Six hours, 21600 seconds.
constexpr double kDefaultWindow = 6 * 3600;
constexpr int kDefaultWidth = 1000;
// The refusal in files_answer spells this number out, so the two have to change together.
constexpr size_t kMostFiles = 50;

// Status 200 and the JSON content type come from ApiAnswer's defaults.
ApiAnswer json_answer(const nlohmann::json& value)
{
    ApiAnswer answer;
    answer.body = value.dump();
    return answer;
}

ApiAnswer refused(const std::string& why)
{
    return {400, "text/plain; charset=utf-8", why + "\n"};
}

// A finite number, or false.
bool number(const ApiQuery& query, const char* name, double& value)
{
    // A missing or empty parameter leaves value as the caller set it, which is how the defaults
    // for width and count survive.
    const auto found = query.find(name);
    if (found == query.end() || found->second.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(found->second.c_str(), &end);
    // The whole text must be a number, so "12abc" fails. strtod also reads "inf" and "nan", which
    // isfinite turns away.
    return end && *end == '\0' && std::isfinite(value);
}

// The two parts are encoded separately, so the slashes that divide the path stay as they are.
std::string file_url(const std::string& id, const std::string& name)
{
    return "/files/" + percent_encoded_segment(id) + "/" + percent_encoded_segment(name);
}

// For fields where zero or less means there is no such time, such as the next retry of a camera
// that has none planned.
nlohmann::json or_null(double value)
{
    return value > 0 ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// A null disk means nothing is known on disk for the camera, and the whole field becomes null.
nlohmann::json disk_json(const CameraOnDisk* disk, double now)
{
    if (!disk) {
        return nullptr;
    }
    nlohmann::json current = nullptr;
    if (!disk->currentName.empty()) {
        current = {{"name", disk->currentName}, {"url", file_url(disk->id, disk->currentName)},
                   {"start", disk->currentStart}, {"bytes", disk->currentBytes}};
    }
    // The age of the last file is given only when there are files, since newest means nothing
    // otherwise. A newest time later than now counts as 0, not as a negative age.
    return {{"files", disk->files},
            {"bytes", disk->bytes},
            {"oldest", or_null(disk->oldest)},
            {"newest", or_null(disk->newest)},
            {"seconds_since_last_file", disk->files > 0 ? nlohmann::json(std::max(0.0, now - disk->newest)) : nullptr},
            {"current", current}};
}

// A limit of zero or less is not set: its number is null and the text leaves it out. The comma
// appears only when both limits are set, and with neither the text is empty.
nlohmann::json retention_json(const Retention& retention)
{
    return {{"max_age", retention.maxAgeSeconds > 0 ? nlohmann::json(retention.maxAgeSeconds) : nullptr},
            {"max_size", retention.maxBytes > 0 ? nlohmann::json(retention.maxBytes) : nullptr},
            {"text", (retention.maxAgeSeconds > 0 ? "max_age " + duration_text(retention.maxAgeSeconds) : std::string()) +
                         (retention.maxAgeSeconds > 0 && retention.maxBytes > 0 ? ", " : "") +
                         (retention.maxBytes > 0 ? "max_size " + size_text(retention.maxBytes) : std::string())}};
}

}  // namespace

// Gathers the facts once and builds all three lists from them: configured cameras, cameras known
// only by their files, and disks.
ApiAnswer cameras_answer(const StatusBoard& board, const HistoryIndex& history, const ApiQuery& query)
{
    double window = kDefaultWindow;
    if (number(query, "window", window) && !(window > 0)) {
        window = kDefaultWindow;
    }
    // The board's timeline reaches back no further than this, so a longer window is cut, and the
    // reply carries the window really used.
    window = std::min(window, StatusBoard::kTimelineSeconds);
    const StatusFacts facts = gather_status(board, history, unix_now() - window, kMostTimelineFiles);
    // The ages below are counted from the moment the facts were gathered, not from a second
    // reading of the clock, so they agree with the "now" in the reply.
    const double now = facts.now;
    nlohmann::json list = nlohmann::json::array();
    for (const CameraStatus& camera : facts.cameras) {
        nlohmann::json files = nlohmann::json::array();
        for (const TimelineFile& file : camera.recent) {
            files.push_back({{"name", file.name},
                             {"url", file_url(camera.id, file.name)},
                             {"start", file.start},
                             {"seconds", file.seconds},
                             {"bytes", file.bytes},
                             {"playable", file.playable}});
        }
        // A configured camera may have no entry here; it then gets a null disk further down.
        const auto disk = facts.onDisk.find(camera.id);
        // report_latency is tested with >= 0 where the times use or_null, because a latency of 0
        // is a real value and only a negative one means none.
        list.push_back({{"id", camera.id},
                        {"state", camera.state},
                        {"since", camera.since},
                        {"error", camera.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(camera.error)},
                        {"error_detail", camera.errorDetail},
                        {"error_at", or_null(camera.errorAt)},
                        {"next_retry", or_null(camera.nextRetry)},
                        {"probing", camera.probing},
                        {"input", camera.input},
                        {"prefix", camera.prefix},
                        {"segment", camera.segmentSeconds},
                        {"retention", retention_json(camera.retention)},
                        {"disk", disk_json(disk == facts.onDisk.end() ? nullptr : &disk->second, now)},
                        {"files", camera.files},
                        {"bytes", camera.bytes},
                        {"seconds", camera.seconds},
                        {"restarts", camera.restarts},
                        {"failures", camera.failures},
                        {"deleted", camera.deleted},
                        {"packets_dropped", camera.packetsDropped},
                        {"packets_refused", camera.packetsRefused},
                        {"last_file_end", camera.lastFileEnd},
                        {"report_latency", camera.reportLatency >= 0 ? nlohmann::json(camera.reportLatency) : nullptr},
                        {"timeline", files},
                        {"timeline_cut", camera.recentCut}});
    }
    // Removed from the config, with files still on disk.
    nlohmann::json removed = nlohmann::json::array();
    for (const auto& entry : facts.onDisk) {
        // Configured cameras are already in the first list, so only the others are added.
        if (!entry.second.configured) {
            removed.push_back({{"id", entry.first}, {"state", "removed"}, {"prefix", entry.second.prefix},
                               {"disk", disk_json(&entry.second, now)}});
        }
    }
    nlohmann::json disks = nlohmann::json::array();
    for (const DiskUse& disk : facts.disks) {
        // Taking the smaller of size and free keeps used at 0 or above even if free is reported
        // larger than size. A full_in of 0 stays a number; only a negative one becomes null.
        disks.push_back({{"path", disk.path},
                         {"cameras", disk.cameras},
                         {"size", disk.size},
                         {"free", disk.free},
                         {"used", disk.size - std::min(disk.size, disk.free)},
                         {"recordings", disk.recordings},
                         {"bytes_per_second", disk.bytesPerSecond},
                         {"full_in", disk.fullInSeconds >= 0 ? nlohmann::json(disk.fullInSeconds) : nullptr}});
    }
    return json_answer({{"now", now}, {"window", window}, {"cameras", list}, {"removed", removed}, {"disks", disks}});
}

// Checks the query, has the history reduce the range to about width pixels, and adds the file in
// progress from a separate lookup.
ApiAnswer history_answer(const HistoryIndex& history, const ApiQuery& query, double now)
{
    const auto camera = query.find("camera");
    double from = 0;
    double to = 0;
    double width = kDefaultWidth;
    if (camera == query.end()) {
        return refused("camera= is missing");
    }
    // from and to have no default. Equal times are refused, and a range of exactly 400 days is
    // still allowed. The limits here and for width are repeated in the messages, so change both.
    if (!number(query, "from", from) || !number(query, "to", to) || !(to > from) || to - from > kLongestHistory) {
        return refused("from= and to= must be unix times, from before to, at most 400 days apart");
    }
    // A missing width keeps the default, but an empty or unreadable one is refused. Being at least
    // 1, it can't become 0 when the cast cuts its fraction: 999.5 gives 999.
    if (query.count("width") && (!number(query, "width", width) || width < 1 || width > kWidestHistory)) {
        return refused("width= must be 1 to 8000 pixels");
    }
    HistoryView view;
    // False is answered as an unknown camera, after the query itself has passed.
    if (!history.view(camera->second, from, to, static_cast<int>(width), now, view)) {
        return {404, "text/plain; charset=utf-8", "no such camera\n"};
    }
    nlohmann::json spans = nlohmann::json::array();
    for (const HistorySpan& span : view.spans) {
        // Spans, gaps and drops are short arrays whose meaning lies in the position, here start,
        // end, files, bytes. Changing the order breaks whoever reads them.
        spans.push_back({span.start, span.end, span.files, span.bytes});
    }
    nlohmann::json gaps = nlohmann::json::array();
    for (const HistoryGap& gap : view.gaps) {
        gaps.push_back({gap.start, gap.end, gap.cause});
    }
    nlohmann::json drops = nlohmann::json::array();
    for (const TimeSpan& drop : view.drops) {
        drops.push_back({drop.start, drop.end});
    }
    nlohmann::json current = nullptr;
    // Asks for one file from now on. Unless that file is still being written, current stays null.
    const std::vector<PlayableFile> last = history.files_from(camera->second, now, 1);
    if (!last.empty() && last.back().inProgress) {
        current = {{"name", last.back().name}, {"url", file_url(camera->second, last.back().name)},
                   {"start", last.back().start}, {"bytes", last.back().bytes}};
    }
    return json_answer({{"camera", camera->second}, {"from", from}, {"to", to}, {"now", now},
                        {"resolution", view.resolution}, {"spans", spans}, {"gaps", gaps}, {"drops", drops},
                        {"current", current}});
}

// There is no 404 here: whatever files_from returns for the camera, an empty list included, is
// answered with 200.
ApiAnswer files_answer(const HistoryIndex& history, const ApiQuery& query)
{
    const auto camera = query.find("camera");
    double from = 0;
    double count = 10;
    if (camera == query.end() || !number(query, "from", from)) {
        return refused("camera= and from= (a unix time) are needed");
    }
    // count is optional and defaults to 10. A fraction passes the check and is cut by the cast
    // below, so 2.7 asks for 2 files.
    if (query.count("count") && (!number(query, "count", count) || count < 1 || count > kMostFiles)) {
        return refused("count= must be 1 to 50");
    }
    nlohmann::json files = nlohmann::json::array();
    for (const PlayableFile& file : history.files_from(camera->second, from, static_cast<size_t>(count))) {
        files.push_back({{"name", file.name},
                         {"url", file_url(camera->second, file.name)},
                         {"start", file.start},
                         {"seconds", file.seconds},
                         {"bytes", file.bytes},
                         {"playable", file.playable},
                         {"in_progress", file.inProgress}});
    }
    return json_answer({{"camera", camera->second}, {"from", from}, {"files", files}});
}
