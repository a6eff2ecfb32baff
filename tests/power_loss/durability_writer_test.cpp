// The library's durability writer under the write log: files settled from many threads at
// once are on the disk, by strict POSIX, when each settle returns, and they go together, in a
// few rounds (one directory sync each), not one round a file; a file written and not settled
// is on the disk within a round interval or two.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "finish/durability_writer.h"
#include "logged_run.h"
#include "power_cut_models.h"
#include "replay.h"
#include "temp_dir.h"
#include "write_log_record.h"

namespace {

using namespace std::chrono_literals;
constexpr int kFiles = 32;

TEST(DurabilityWriter, SettlesFilesTogetherInRoundsAndTheRestWithin)
{
    TempDir dir;
    const std::string folder = dir.file("files");
    std::filesystem::create_directories(folder);
    const std::string logPath = dir.file("write.log");
    const ChildResult run = run_child(
        under_write_log({VDZ_DURABLE_FILES, folder, std::to_string(kFiles)}, folder, logPath), 60s);
    ASSERT_TRUE(run.exited && run.exitCode == 0) << run.describe();
    const WriteLog log = read_write_log(logPath);
    Replay replay(log);
    ASSERT_TRUE(replay.problems().empty()) << replay.problems().front();
    replay.add(strict_posix_model());

    int settled = 0;
    std::map<std::string, std::string> written;  // at its settle: what a power cut must not take
    for (const Op* mark : replay.marks()) {
        replay.advanceTo(mark->time);
        const std::string word = mark->text.substr(0, mark->text.find(' '));
        const std::string name = mark->text.substr(mark->text.find(' ') + 1);
        const Image live = replay.live().image();
        const Image disk = replay.models().front()->images(replay.live()).front().image;
        if (word == "settle" || word == "changed") {
            written[name] = live.files.at(name).text();
        } else if (word == "settled") {
            ++settled;
            const auto file = disk.files.find(name);
            ASSERT_NE(file, disk.files.end()) << name << " settled, not on the disk";
            EXPECT_EQ(file->second.text(), written[name]) << name << " settled, not on the disk as written";
        } else if (word == "end") {
            EXPECT_EQ(disk.files.at("file0").text(), written["file0"]) << "a change was left to the writeback";
        }
    }
    EXPECT_EQ(settled, kFiles);

    // A round starts every file's write-out, then syncs each: a run of sync_file_range calls
    // begins each round. Counted from the first settle to the last settled: the creates
    // before come one by one, as their threads start.
    int64_t from = INT64_MAX, to = 0;
    for (const Op* mark : replay.marks()) {
        if (mark->text.rfind("settle ", 0) == 0) {
            from = std::min(from, mark->time);
        } else if (mark->text.rfind("settled ", 0) == 0) {
            to = std::max(to, mark->time);
        }
    }
    int rounds = 0;
    int fileSyncs = 0;
    int folderSyncs = 0;
    int last = 0;
    for (const Op& op : replay.ops()) {
        if (op.kind != Op::Kind::SyncBegin || op.time < from || op.time > to) {
            continue;
        }
        rounds += op.call == VDZ_CALL_SYNC_FILE_RANGE && last != VDZ_CALL_SYNC_FILE_RANGE;
        last = op.call;
        if (op.call == VDZ_CALL_FSYNC || op.call == VDZ_CALL_FDATASYNC) {
            ++(op.inode == kRootFolder ? folderSyncs : fileSyncs);
        }
    }
    std::cout << "[ rounds   ] " << kFiles << " files settled at once: " << rounds << " rounds, " << fileSyncs
              << " file syncs, " << folderSyncs << " folder syncs\n";
    EXPECT_GE(fileSyncs, kFiles);
    EXPECT_LE(rounds, kFiles / 4) << "one round a file, or near it: not grouped";
}

}  // namespace
