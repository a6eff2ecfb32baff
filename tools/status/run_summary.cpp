/*
 * Adds up each camera's closed files and restarts, and prints them in one go. add_file and
 * add_restart reach a camera through camera(), which also takes in ids not given at the start. It
 * must add an id to both order and the map, since print looks up each ordered id with at(), which
 * throws on a missing one.
 */
#include "status/run_summary.h"

RunSummary::RunSummary(const std::vector<std::string>& ids) : order(ids)
{
    for (const std::string& id : ids) {
        // Makes a zeroed entry, so a camera without files still gets its line.
        cameras[id];
    }
}

RunSummary::Camera& RunSummary::camera(const std::string& id)
{
    const auto found = cameras.find(id);
    if (found != cameras.end()) {
        return found->second;
    }
    order.push_back(id);  // added by a reload
    return cameras[id];
}

void RunSummary::add_file(const std::string& id, const std::string& path, const FileFacts& facts)
{
    Camera& camera = this->camera(id);
    ++camera.files;
    camera.unplayable += facts.playable ? 0 : 1;
    camera.seconds += facts.seconds;
    camera.bytes += facts.bytes;
    if (!listComplete) {
        return;
    }
    // listed counts over all cameras together: the 101st file empties every list, while the totals
    // above go on growing.
    if (listed == kListedFiles) {
        listComplete = false;
        for (auto& entry : cameras) {
            entry.second.listed.clear();
            // clear() alone would keep the memory.
            entry.second.listed.shrink_to_fit();
        }
        return;
    }
    camera.listed.emplace_back(path, describe(facts));
    ++listed;
}

void RunSummary::add_restart(const std::string& id)
{
    ++camera(id).restarts;
}

void RunSummary::print(std::FILE* to) const
{
    std::fputc('\n', to);
    for (const std::string& id : order) {
        const Camera& camera = cameras.at(id);
        std::fprintf(to, "%s: %zu file(s), %.2f s, %llu bytes", id.c_str(), camera.files, camera.seconds,
                     camera.bytes);
        if (camera.unplayable > 0) {
            std::fprintf(to, ", %zu not playable", camera.unplayable);
        }
        if (camera.restarts > 0) {
            std::fprintf(to, ", %u restart(s)", camera.restarts);
        }
        std::fputc('\n', to);
        for (const auto& file : camera.listed) {
            std::fprintf(to, "  %s  %s\n", file.first.c_str(), file.second.c_str());
        }
    }
    if (!listComplete) {
        std::fprintf(to, "(more than %zu files: see the file lines above for each one)\n", kListedFiles);
    }
    std::fflush(to);
}
