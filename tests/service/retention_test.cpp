// Retention against the test camera: the oldest closed files of a camera go first, by age,
// by total size, or across cameras when the disk is low; nothing else is ever deleted.
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "recorder_fixture.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Retention : public RecorderFixture {
protected:
    // A file of size bytes, last written hoursAgo.
    std::string seed(const std::string& name, size_t bytes, double hoursAgo) const
    {
        const std::string path = dir.file("cams/" + name);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << std::string(bytes, 'x');
        const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(hoursAgo * 3600);
        const timespec times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }

    // Files that look like recordings but are not this command's: never deleted.
    std::vector<std::string> seed_foreign() const
    {
        std::vector<std::string> paths;
        for (const char* name : {"door_abc.mp4", "door_1000000000.mp4.part", "doorbell_1000000000.mp4",
                                 "door_1000000000.txt", "door_.mp4", "door_12x.mp4", "notes.mp4"}) {
            paths.push_back(seed(name, 300 * 1024, 24 * 30));
        }
        const std::string link = dir.file("cams/door_999_1.mp4");  // the oldest name of all
        EXPECT_EQ(::symlink(paths.front().c_str(), link.c_str()), 0);  // a link is not our file either
        paths.push_back(link);
        return paths;
    }

    static std::vector<std::string> deleted(const std::vector<OutputLine>& lines, const std::string& id,
                                            const std::string& reason)
    {
        std::vector<std::string> paths;
        for (const OutputLine& text : lines) {
            RecorderLine line;
            const std::string tail = " (" + reason + ")";
            if (parse_recorder_line(text.text, line) && line.id == id && line.word == "deleted" &&
                ends_with(line.rest, tail)) {
                paths.push_back(line.rest.substr(0, line.rest.size() - tail.size()));
            }
        }
        return paths;
    }

    static void expect_present(const std::vector<std::string>& paths)
    {
        for (const std::string& path : paths) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path << " was deleted";
        }
    }
};

TEST_F(Retention, ByAgeDeletesTheCamerasFilesOlderThanTheLimitAndNothingElse)
{
    TestCamera camera;
    const std::string old1 = seed("door_1000000000.mp4", 1000, 24 * 10);
    const std::string old2 = seed("door_1000000100_1.mp4", 1000, 24 * 3);
    const std::string young = seed("door_1000000200.mp4", 1000, 1);
    const std::vector<std::string> foreign = seed_foreign();
    auto recorder = record({"--id", "door", "--input", camera.url(), "--prefix", dir.file("cams/door"), "--segment",
                            "1", "--max-age", "2d"});
    ASSERT_TRUE(wait_for_files(*recorder, {"door"}, 3, 20s)) << context(*recorder);
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(15s), 0) << context(*recorder);

    const std::vector<OutputLine> lines = recorder->lines();
    EXPECT_EQ(deleted(lines, "door", "older than 2d"), (std::vector<std::string>{old1, old2})) << context(*recorder);
    EXPECT_EQ(count_words(lines, "door", "deleted"), 2u) << context(*recorder);
    // Before the recording began.
    EXPECT_LT(recorder->waitForLine(recorder_line("door", "deleted"), 0ms),
              recorder->waitForLine(recorder_line("door", "start"), 0ms));
    expect_present(foreign);
    expect_present({young});
    expect_present(files_of(lines, "door"));
}

TEST_F(Retention, BySizeDeletesTheOldestClosedFilesUntilTheRestFits)
{
    TestCamera camera;
    std::vector<std::string> seeded;
    for (int i = 1; i <= 4; ++i) {
        seeded.push_back(seed("door_100000000" + std::to_string(i) + ".mp4", 100 * 1024, 0.5));
    }
    const std::vector<std::string> foreign = seed_foreign();
    auto recorder = record({"--id", "door", "--input", camera.url(), "--prefix", dir.file("cams/door"), "--segment",
                            "1", "--max-size", "350K"});
    ASSERT_TRUE(wait_for_files(*recorder, {"door"}, 5, 30s)) << context(*recorder);
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(15s), 0) << context(*recorder);

    // The deleted files are exactly the oldest of the camera's own, in order.
    const std::vector<OutputLine> lines = recorder->lines();
    std::vector<std::string> own = seeded;
    for (const std::string& path : files_of(lines, "door")) {
        own.push_back(path);
    }
    const std::vector<std::string> gone = deleted(lines, "door", "over max-size 350K");
    ASSERT_GE(gone.size(), 5u) << context(*recorder);
    EXPECT_EQ(gone, std::vector<std::string>(own.begin(), own.begin() + static_cast<long>(gone.size())))
        << context(*recorder);
    uintmax_t kept = 0;
    for (auto it = own.begin() + static_cast<long>(gone.size()); it != own.end(); ++it) {
        ASSERT_TRUE(fs::exists(*it)) << *it;
        kept += fs::file_size(*it);
    }
    EXPECT_LE(kept, 350u * 1024) << context(*recorder);
    EXPECT_GT(kept, 0u);
    // A file is deleted only once it was closed (reported), never while being written.
    for (const ReportedFile& file : reported_files(lines)) {
        const int at = recorder->waitForLine(recorder_line("door", "deleted", file.path + " "), 0ms);
        EXPECT_TRUE(at < 0 || static_cast<size_t>(at) > file.line) << file.path;
    }
    expect_present(foreign);
}

// A floor no disk can meet: every closed file goes, oldest first whichever camera made it,
// and the files being written stay until they are closed.
TEST_F(Retention, BelowTheFreeSpaceFloorTheOldestFilesOfAllCamerasGoFirst)
{
    TestCameraOptions options;
    options.paths = 2;
    TestCamera camera(options);
    const std::vector<std::string> seeded = {
        seed("a_1000000000.mp4", 1000, 5), seed("b_1000000001.mp4", 1000, 1), seed("a_1000000002.mp4", 1000, 3),
        seed("b_1000000003_1.mp4", 1000, 2)};
    const std::vector<std::string> foreign = seed_foreign();
    auto recorder = record({"--min-free", "100%", "--id", "a", "--input", camera.url(0), "--prefix",
                            dir.file("cams/a"), "--segment", "1", "--id", "b", "--input", camera.url(1), "--prefix",
                            dir.file("cams/b"), "--segment", "1"});
    ASSERT_TRUE(wait_for_files(*recorder, {"a", "b"}, 3, 30s)) << context(*recorder);
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(15s), 0) << context(*recorder);

    const std::vector<OutputLine> lines = recorder->lines();
    std::vector<std::string> order;
    for (const OutputLine& text : lines) {
        RecorderLine line;
        if (parse_recorder_line(text.text, line) && line.word == "deleted") {
            EXPECT_TRUE(ends_with(line.rest, " (free space below --min-free 100%)")) << text.text;
            order.push_back(line.rest.substr(0, line.rest.find(' ')));
        }
    }
    ASSERT_GE(order.size(), seeded.size() + 2) << context(*recorder);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4), seeded) << context(*recorder);
    for (const ReportedFile& file : reported_files(lines)) {
        const int at = recorder->waitForLine(recorder_line(file.id, "deleted", file.path + " "), 0ms);
        EXPECT_TRUE(at < 0 || static_cast<size_t>(at) > file.line) << file.path << " deleted before it was closed";
    }
    EXPECT_GE(recorder->waitForLine(recorder_line("-", "warning", "free space below --min-free 100%"), 0ms), 0);
    expect_present(foreign);
}

}  // namespace
