// SIGHUP rereads the config: cameras are added, removed and restarted as the file says, the
// others record on without a gap, and a broken file changes nothing.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "recorder_fixture.h"
#include "recording_checks.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;

class Reload : public RecorderFixture {};

std::string camera_entry(const std::string& id, const std::string& url, const std::string& prefix, int segment)
{
    return "  - id: " + id + "\n    input: " + url + "\n    prefix: " + prefix + "\n    segment: " +
           std::to_string(segment) + "\n";
}

TEST_F(Reload, StartsAddedStopsRemovedRestartsChangedAndLeavesTheRestRecording)
{
    TestCameraOptions options;
    options.paths = 4;
    options.marker = true;
    TestCamera camera(options);
    const auto entry = [&](const char* id, int path, int segment) {
        return camera_entry(id, camera.url(path), dir.file(id), segment);
    };
    write("cams.yaml", "cameras:\n" + entry("kept", 0, 1) + entry("gone", 1, 1) + entry("changed", 2, 1));
    auto recorder = record({"--config", dir.file("cams.yaml")});
    ASSERT_TRUE(wait_for_files(*recorder, {"kept", "gone", "changed"}, 2, 30s)) << context(*recorder);

    write("cams.yaml", "defaults:\n  segment: 1\ncameras:\n" + entry("changed", 2, 2) + entry("new", 3, 1) +
                           entry("kept", 0, 1));
    recorder->signal(SIGHUP);
    const int reloaded = recorder->waitForLine(
        recorder_line("-", "reload", "1 added (new), 1 removed (gone), 1 changed (changed), 1 unchanged"), 10s);
    ASSERT_GE(reloaded, 0) << context(*recorder);
    ASSERT_GE(recorder->waitForLine(recorder_line("gone", "end", "after ", "; removed from the config"), 10s), 0)
        << context(*recorder);
    ASSERT_GE(recorder->waitForLine(recorder_line("changed", "start", "", ", 2-s files"), 10s, reloaded), 0)
        << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"kept", "new", "changed"}, 2, 30s, reloaded)) << context(*recorder);

    // A file with errors is refused whole: "new" would go and "kept" would change.
    write("cams.yaml", "cameras:\n" + entry("kept", 0, 0) + "  - id: changed\n    input: " + camera.url(2) +
                           "\n    retention: {max_age: soon}\n");
    recorder->signal(SIGHUP);
    const int refused = recorder->waitForLine(
        recorder_line("-", "reload", "refused: the cameras go on as they were"), 10s, reloaded);
    ASSERT_GE(refused, 0) << context(*recorder);
    const std::string config = dir.file("cams.yaml");
    EXPECT_GE(recorder->waitForLine(
                  recorder_line("-", "reload",
                                "refused: " + config +
                                    ":5: segment must be a whole number of seconds from 1 to 86400, got '0'"),
                  0ms),
              0)
        << context(*recorder);
    EXPECT_GE(recorder->waitForLine(recorder_line("-", "reload", "refused: " + config + ":8: max-age must be"), 0ms),
              0)
        << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"kept", "new", "changed"}, 2, 30s, refused)) << context(*recorder);

    // Retention alone changes without a restart.
    write("cams.yaml", "defaults:\n  segment: 1\ncameras:\n" + entry("changed", 2, 2) + entry("new", 3, 1) +
                           "    retention: {max_age: 30d}\n" + entry("kept", 0, 1));
    recorder->signal(SIGHUP);
    const int retained = recorder->waitForLine(
        recorder_line("-", "reload", "0 added, 0 removed, 1 changed (new), 2 unchanged"), 10s, refused);
    ASSERT_GE(retained, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"kept", "new"}, 1, 30s, retained)) << context(*recorder);
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(20s), 0) << context(*recorder);

    const std::vector<OutputLine> lines = recorder->lines();
    SCOPED_TRACE(context(*recorder));
    // One recording each from start to stop: "kept" was never touched, and the frame
    // numbers run on through every file of it.
    for (const char* id : {"kept", "new", "gone"}) {
        EXPECT_EQ(count_words(lines, id, "start"), 1u) << id;
        EXPECT_EQ(count_words(lines, id, "end"), 1u) << id;
    }
    EXPECT_EQ(count_words(lines, "changed", "start"), 2u);
    EXPECT_EQ(count_words(lines, "-", "stop"), 1u);
    const RecordingCheck kept = check_recording(files_of(lines, "kept"), true);
    EXPECT_TRUE(kept.problems.empty()) << kept.text();
    EXPECT_GT(kept.lastMarker, kept.firstMarker + 6 * 25) << "frame numbers not read";
    EXPECT_GE(files_of(lines, "kept").size(), 6u);
    // The removed camera's last file was closed and reported before its end.
    const std::vector<std::string> gone = files_of(lines, "gone");
    EXPECT_TRUE(check_recording(gone, true).problems.empty()) << check_recording(gone, true).text();
    EXPECT_LT(reported_files(lines).size(), lines.size());
    int lastGoneFile = -1;
    for (const ReportedFile& file : reported_files(lines)) {
        if (file.id == "gone") {
            lastGoneFile = static_cast<int>(file.line);
        }
    }
    EXPECT_LT(lastGoneFile, recorder->waitForLine(recorder_line("gone", "end"), 0ms));
    EXPECT_GT(lastGoneFile, reloaded);
}

}  // namespace

namespace {

// FFmpeg's trace shows an input's credentials as a basic authorization: an input that a
// reload brings in has them masked like the ones given at start.
TEST_F(Reload, HidesThePasswordOfAnAddedInputInFFmpegsMessages)
{
    TestCameraOptions options;
    options.user = "admin";
    options.password = "n3w:s3cret";
    options.refuseTcpStatus = 461;  // read by libavformat's reader, whose trace shows the requests
    TestCamera camera(options);
    write("cams.yaml", "cameras:\n  - {id: idle, input: 'rtsp://127.0.0.1:1/none'}\n");
    auto recorder = record({"--config", dir.file("cams.yaml"), "--log-level", "trace"});
    ASSERT_GE(recorder->waitForLine(recorder_line("idle", "start"), 10s), 0) << context(*recorder);
    write("cams.yaml", "cameras:\n  - {id: idle, input: 'rtsp://127.0.0.1:1/none'}\n"
                       "  - {id: cam, input: '" + camera.urlWithCredentials("admin", "n3w:s3cret") + "', prefix: '" +
                           dir.file("cam") + "', segment: 1}\n");
    recorder->signal(SIGHUP);
    ASSERT_TRUE(wait_for_files(*recorder, {"cam"}, 1, 20s)) << context(*recorder);
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(20s), 0) << context(*recorder);
    const std::string out = recorder->stdoutText() + recorder->stderrText();
    for (const char* secret : {"n3w:s3cret", "n3w%3As3cret", "YWRtaW46bjN3OnMzY3JldA==", "YWRtaW46bjN3JTNBczNjcmV0"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(recorder->stderrText().find("Authorization: Basic ***"), std::string::npos)
        << "the authorization header was not printed, so its masking went untested";
}

// The first file of prefix that holds data, once it has held some for a while: a file in
// progress with complete fragments in it. Empty when none comes in time.
std::string file_in_progress(const TempDir& dir, const std::string& prefix)
{
    const std::string start = std::filesystem::path(prefix).filename().string() + "_";
    for (int tries = 0; tries < 300; ++tries) {
        for (const std::string& f : dir.files()) {
            const std::string name = std::filesystem::path(f).filename().string();
            std::error_code error;
            if (name.rfind(start, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".mp4") == 0 &&
                std::filesystem::file_size(f, error) > 0) {
                std::this_thread::sleep_for(3s);
                return f;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

// A camera that a reload adds finds what a killed earlier run left in progress under its
// prefix finished before it records, as at start. The file in progress of a camera that runs
// on is left alone, though its name ("cam_1_<time>.mp4") is of the added camera's pattern too.
TEST_F(Reload, FinishesWhatWasLeftUnderAnAddedCamerasPrefixBeforeItRecords)
{
    TestCameraOptions options;
    options.paths = 2;
    TestCamera camera(options);
    {
        auto killed = record({"--id", "cam", "--input", camera.url(0), "--prefix", dir.file("cam"), "--segment", "60"});
        ASSERT_GE(killed->waitForLine(recorder_line("cam", "start"), 10s), 0) << context(*killed);
        ASSERT_FALSE(file_in_progress(dir, dir.file("cam")).empty()) << context(*killed);
        killed->signal(SIGKILL);
        ASSERT_EQ(killed->wait(10s), 128 + SIGKILL);
    }
    const std::string left = file_in_progress(dir, dir.file("cam"));
    ASSERT_FALSE(left.empty());

    const auto entry = [&](const char* id, int path, int segment) {
        return camera_entry(id, camera.url(path), dir.file(id == std::string("door") ? "cam_1" : id), segment);
    };
    write("cams.yaml", "cameras:\n" + entry("door", 1, 60));
    auto recorder = record({"--config", dir.file("cams.yaml")});
    ASSERT_GE(recorder->waitForLine(recorder_line("door", "start"), 10s), 0) << context(*recorder);
    const std::string doorFile = file_in_progress(dir, dir.file("cam_1"));
    ASSERT_FALSE(doorFile.empty()) << context(*recorder);
    EXPECT_EQ(count_words(recorder->lines(), "door", "recovered"), 0u);  // not its pattern

    write("cams.yaml", "cameras:\n" + entry("door", 1, 60) + entry("cam", 0, 1));
    recorder->signal(SIGHUP);
    const int reloaded =
        recorder->waitForLine(recorder_line("-", "reload", "1 added (cam), 0 removed, 0 changed, 1 unchanged"), 10s);
    ASSERT_GE(reloaded, 0) << context(*recorder);
    const int started = recorder->waitForLine(recorder_line("cam", "start"), 10s, static_cast<size_t>(reloaded));
    ASSERT_GE(started, 0) << context(*recorder);
    const int recovered = recorder->waitForLine(recorder_line("cam", "recovered", left, " bytes"), 0ms);
    EXPECT_GE(recovered, 0) << context(*recorder);
    EXPECT_LT(recovered, started) << "recovered after the recording began";
    ASSERT_TRUE(wait_for_files(*recorder, {"cam"}, 1, 20s, static_cast<size_t>(reloaded))) << context(*recorder);
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(20s), 0) << context(*recorder);

    const std::vector<OutputLine> lines = recorder->lines();
    SCOPED_TRACE(context(*recorder));
    EXPECT_EQ(count_words(lines, "cam", "recovered"), 1u);
    for (const OutputLine& line : lines) {
        RecorderLine parsed;
        if (line.text.find(doorFile) != std::string::npos && parse_recorder_line(line.text, parsed)) {
            EXPECT_EQ(parsed.id + " " + parsed.word, "door file") << line.text;
        }
    }
    const std::vector<std::string> door = files_of(lines, "door");
    ASSERT_EQ(door, std::vector<std::string>{doorFile});  // written on, closed at the stop
    const RecordingCheck check = check_recording(door, false);
    EXPECT_TRUE(check.problems.empty()) << check.text();
}

}  // namespace
