// vdz-record as a user runs it: against the real test camera, stopped with signals, with the
// camera killed and brought back; every file it reports is read back.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "recorder_output.h"
#include "media_file.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kUnreachable[] = "rtsp://127.0.0.1:1/nothing";  // port 1: connection refused

std::set<std::string> files_under(const fs::path& dir)
{
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".mp4") {
            files.insert(entry.path().string());
        }
    }
    return files;
}

// What a player needs: the first video packet a keyframe at pts 0, and frames that decode.
void expect_playable(const ReportedFile& file)
{
    SCOPED_TRACE(file.path);
    ASSERT_GE(file.seconds, 0) << "reported as " << file.description;
    const MediaFile media = read_media_file(file.path);
    ASSERT_TRUE(media.ok);
    const std::vector<PacketInfo> video = media.packetsOf(media.videoStream());
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().key);
    EXPECT_EQ(video.front().pts, 0);
    EXPECT_GT(decode_video(file.path), 0);
    EXPECT_EQ(file.bytes, fs::file_size(file.path));
    EXPECT_NEAR(file.seconds, media.videoSeconds(), 0.1);
}

class RecorderCommand : public testing::Test {
protected:
    static std::unique_ptr<HostProcess> record(std::vector<std::string> args)
    {
        args.insert(args.begin(), VDZ_RECORD_BINARY);
        return std::make_unique<HostProcess>(args);
    }

    // vdz-record on a slow disk; slowness is "VDZ_SLOW_WRITE_MS=N" (every write to a recording
    // takes N ms) or "VDZ_SLOW_CREATE_MS=N" (creating one does).
    static std::unique_ptr<HostProcess> record_on_slow_disk(std::vector<std::string> args,
                                                            const std::string& slowness)
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        args.insert(args.begin(), {"/usr/bin/env", std::string("LD_PRELOAD=") + VDZ_SLOW_DISK_LIBRARY, slowness,
                                   // the shim comes before the sanitizer's runtime
                                   std::string("ASAN_OPTIONS=verify_asan_link_order=0:") + (asan ? asan : ""),
                                   VDZ_RECORD_BINARY});
        return std::make_unique<HostProcess>(args);
    }

    static std::string context(const HostProcess& recorder)
    {
        return "stdout:\n" + recorder.stdoutText() + "stderr (end):\n" + recorder.stderrText().substr(
            recorder.stderrText().size() > 3000 ? recorder.stderrText().size() - 3000 : 0);
    }


    TempDir dir;
};

TEST_F(RecorderCommand, RecordsEveryCameraUntilCtrlCAndReportsEveryFileWithoutShowingThePassword)
{
    TestCameraOptions options;
    options.paths = 2;
    options.user = "admin";
    options.password = "p@ss:w/rd";
    TestCamera camera(options);
    const std::string config = dir.file("cameras.conf");
    std::ofstream(config) << "# from a file\n"
                          << "id=door input=" << camera.urlWithCredentials("admin", "p@ss:w/rd", 0)
                          << " prefix=" << dir.file("door") << " segment=1\n";
    // At trace level FFmpeg prints every RTSP request, the basic authorization included.
    auto recorder = record({"--config", config, "--id", "yard", "--input",
                            camera.urlWithCredentials("admin", "p@ss:w/rd", 1), "--prefix",
                            dir.file("yard/y"), "--segment", "1", "--log-level", "trace"});
    ASSERT_TRUE(wait_for_files(*recorder, {"door", "yard"}, 2, 20s)) << context(*recorder);
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(15s), 0) << context(*recorder);

    const std::vector<OutputLine> lines = recorder->lines();
    EXPECT_GE(recorder->waitForLine(recorder_line("-", "stop", "SIGINT: waiting for 2 recordings to end"), 0ms), 0);
    for (const char* id : {"door", "yard"}) {
        EXPECT_EQ(count_words(lines, id, "end"), 1u) << id;
        EXPECT_EQ(count_words(lines, id, "restart"), 0u) << id;
    }
    EXPECT_GE(recorder->waitForLine(recorder_line("door", "end", "after ", "; stopped"), 0ms), 0);

    // Every file on disk was reported, each once, and each plays.
    const std::vector<ReportedFile> files = reported_files(lines);
    std::set<std::string> paths;
    for (const ReportedFile& file : files) {
        EXPECT_TRUE(paths.insert(file.path).second) << file.path << " reported twice";
        expect_playable(file);
    }
    EXPECT_EQ(paths, files_under(dir.path()));

    const std::string out = recorder->stdoutText() + recorder->stderrText();
    for (const char* secret : {"p@ss:w/rd", "p%40ss%3Aw%2Frd", "YWRtaW46cEBzczp3L3Jk", "YWRtaW46cCU0MHNzJTNBdyUyRnJk"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(recorder->stdoutText().find("rtsp://admin:***@127.0.0.1:"), std::string::npos);
    EXPECT_NE(recorder->stderrText().find("Authorization: Basic ***"), std::string::npos)
        << "the authorization header was not printed, so its masking went untested";
}

TEST_F(RecorderCommand, RestartsAfterAGrowingBackOffAndRecordsAgainOnceTheCameraIsBack)
{
    TestCamera camera;
    auto recorder = record({"--id", "cam", "--input", camera.url(), "--prefix", dir.file("cam"), "--segment", "1"});
    ASSERT_TRUE(wait_for_files(*recorder, {"cam"}, 1, 15s)) << context(*recorder);

    camera.kill();
    const int end1 = recorder->waitForLine(recorder_line("cam", "end", "after ", "; restart in 1 s"), 10s);
    ASSERT_GE(end1, 0) << context(*recorder);
    const int restart1 = recorder->waitForLine(recorder_line("cam", "restart", "", " (restart 1)"), 5s, end1);
    ASSERT_GE(restart1, 0) << context(*recorder);
    // Still gone: refused at once, and the next delay doubles.
    const int end2 = recorder->waitForLine(recorder_line("cam", "end", "after ", "; restart in 2 s"), 5s, restart1);
    ASSERT_GE(end2, 0) << context(*recorder);
    camera.restart();
    const int restart2 = recorder->waitForLine(recorder_line("cam", "restart", "", " (restart 2)"), 5s, end2);
    ASSERT_GE(restart2, 0) << context(*recorder);
    ASSERT_TRUE(wait_for_files(*recorder, {"cam"}, 2, 15s, restart2)) << context(*recorder);
    recorder->signal(SIGTERM);
    ASSERT_EQ(recorder->wait(15s), 0) << context(*recorder);

    const std::vector<OutputLine> lines = recorder->lines();
    EXPECT_GE(seconds_between(lines[end1].text, lines[restart1].text), 0.99);  // printed to the ms
    // Back, it is started again as soon as it answers (asked every second while it waits), at
    // the latest once its delay is over.
    const int answered = recorder->waitForLine(recorder_line("cam", "answers"), 0ms, static_cast<size_t>(end2));
    if (answered >= 0 && answered < restart2) {
        EXPECT_EQ(answered + 1, restart2);
    } else {
        EXPECT_GE(seconds_between(lines[end2].text, lines[restart2].text), 1.99);
    }
    // Every start but the last ended on its own, and the last at the stop.
    EXPECT_EQ(count_words(lines, "cam", "end"), count_words(lines, "cam", "restart") + 1);
    size_t after = 0;
    std::set<std::string> paths;
    SCOPED_TRACE(context(*recorder));
    for (const ReportedFile& file : reported_files(lines)) {
        paths.insert(file.path);
        after += file.line > static_cast<size_t>(restart2);
        expect_playable(file);
    }
    EXPECT_GE(after, 2u);
    EXPECT_EQ(paths, files_under(dir.path()));
    EXPECT_NE(recorder->stdoutText().find("cam: "), std::string::npos);
    EXPECT_NE(recorder->stdoutText().find(", 2 restart(s)"), std::string::npos) << context(*recorder);
}

TEST_F(RecorderCommand, GivesUpWhenEveryCameraHasEndedAndRestartIsOff)
{
    auto recorder = record({"--no-restart", "--id", "a", "--input", kUnreachable, "--prefix", dir.file("a"),
                            "--id", "b", "--input", kUnreachable, "--prefix", dir.file("b")});
    ASSERT_EQ(recorder->wait(20s), 1) << context(*recorder);
    const std::vector<OutputLine> lines = recorder->lines();
    for (const char* id : {"a", "b"}) {
        EXPECT_EQ(count_words(lines, id, "end"), 1u) << id;
        EXPECT_EQ(count_words(lines, id, "restart"), 0u) << id;
    }
    EXPECT_GE(recorder->waitForLine(recorder_line("a", "end", "after ", "; not restarted (--no-restart)"), 0ms), 0);
    EXPECT_GE(recorder->waitForLine(recorder_line("-", "gave-up"), 0ms), 0);
    EXPECT_TRUE(files_under(dir.path()).empty());
}

// The host stops just as the writer begins the next file; that file was begun at a keyframe
// and must hold it, not be reported empty.
TEST_F(RecorderCommand, AStopWhileTheNextFileIsCreatedLeavesThatFilePlayable)
{
    TestCamera camera;
    auto recorder = record_on_slow_disk(
        {"--id", "cam", "--input", camera.url(), "--prefix", dir.file("cam"), "--segment", "1"},
        "VDZ_SLOW_CREATE_MS=1500");
    ASSERT_TRUE(wait_for_files(*recorder, {"cam"}, 1, 20s)) << context(*recorder);
    std::this_thread::sleep_for(500ms);  // well inside the creation of the second file
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(20s), 0) << context(*recorder);
    const std::vector<ReportedFile> files = reported_files(recorder->lines());
    ASSERT_EQ(files.size(), 2u) << context(*recorder);
    for (const ReportedFile& file : files) {
        expect_playable(file);
    }
}

// The demo's command line: a timed run that ends by listing its files.
TEST_F(RecorderCommand, StopsAfterTheDurationAndListsTheFiles)
{
    TestCamera camera;
    const auto started = std::chrono::steady_clock::now();
    auto recorder = record({"--id", "demo", "--input", camera.url(), "--prefix", dir.file("recordings/demo"),
                            "--segment", "2", "--duration", "4"});
    ASSERT_EQ(recorder->wait(20s), 0) << context(*recorder);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);

    const std::vector<OutputLine> lines = recorder->lines();
    const std::vector<ReportedFile> files = reported_files(lines);
    ASSERT_GE(files.size(), 1u) << context(*recorder);
    EXPECT_GE(recorder->waitForLine(recorder_line("-", "stop", "--duration 4 s over: waiting for 1 recording to end"), 0ms), 0);
    const std::string totals = "demo: " + std::to_string(files.size()) + " file(s), ";
    const int total = recorder->waitForLine(
        [&](const std::string& text) { return starts_with(text, totals) && ends_with(text, " bytes"); }, 0ms);
    ASSERT_GE(total, 0) << context(*recorder);
    ASSERT_GE(lines.size(), total + 1 + files.size());
    std::set<std::string> paths;
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(lines[total + 1 + i].text, "  " + files[i].path + "  " + files[i].description);
        expect_playable(files[i]);
        paths.insert(files[i].path);
    }
    EXPECT_EQ(paths, files_under(dir.path()));
    EXPECT_GE(recorder->waitForLine(recorder_line("demo", "end", "after ", "; stopped"), 0ms), 0);
}

// A stalled camera keeps its recording from ending for up to the library's 5-s socket
// time-out. The command waits for it, unless told not to.
struct SlowStop {
    const char* name;
    std::vector<std::string> options;
    bool secondSignal;
    int exitCode;
    const char* word;  // of the last line: by the recording, or by the command ("-")
    const char* restEnd;
    std::string id() const { return std::string(word) == "end" ? "cam" : "-"; }
};

class RecorderCommandSlowStop : public RecorderCommand, public testing::WithParamInterface<SlowStop> {};

// A stop that takes long: the last file's index goes to a disk that takes 1.2 s a write.
TEST_P(RecorderCommandSlowStop, OnASlowDisk)
{
    TestCamera camera;
    std::vector<std::string> args{"--id", "cam", "--input", camera.url(), "--prefix", dir.file("cam"), "--segment", "60"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    auto recorder = record_on_slow_disk(args, "VDZ_SLOW_WRITE_MS=1200");
    ASSERT_GE(recorder->waitForLine(recorder_line("cam", "start"), 5s), 0) << context(*recorder);
    std::this_thread::sleep_for(2500ms);  // connected, probed, writing its first file
    recorder->signal(SIGINT);
    ASSERT_GE(recorder->waitForLine(recorder_line("-", "stop", "SIGINT"), 5s), 0) << context(*recorder);
    if (GetParam().secondSignal) {
        recorder->signal(SIGINT);
    }
    EXPECT_EQ(recorder->wait(20s), GetParam().exitCode) << context(*recorder);
    EXPECT_GE(recorder->waitForLine(recorder_line(GetParam().id(), GetParam().word, "", GetParam().restEnd), 0ms), 0) << context(*recorder);
}

INSTANTIATE_TEST_SUITE_P(
    , RecorderCommandSlowStop,
    testing::Values(
        SlowStop{"WaitsForTheEnd", {}, false, 0, "end", "; stopped"},
        SlowStop{"ExitsAtASecondSignal", {}, true, 3, "exit", "second SIGINT: not waiting for cam"},
        SlowStop{"ExitsAtTheStopTimeout", {"--stop-timeout", "1"}, false, 3, "exit",
                 "not ended within --stop-timeout 1 s: cam"}),
    [](const testing::TestParamInfo<SlowStop>& info) { return info.param.name; });

// What --help promises of a second signal: the file being written plays up to its last
// complete fragment, and the next start finishes it with the same frames. A disk taking
// 1.5 s a write falls behind the camera's fragment a second, so the stop drains for its full
// second and the second signal surely comes while the file is still being written.
TEST_F(RecorderCommand, ASecondSignalLeavesAPlayableFileThatTheNextStartFinishes)
{
    TestCameraOptions options;
    options.marker = true;
    TestCamera camera(options);
    const std::string prefix = dir.file("cam");
    auto recorder = record_on_slow_disk({"--id", "cam", "--input", camera.url(), "--prefix", prefix, "--segment", "60"},
                                        "VDZ_SLOW_WRITE_MS=1500");
    ASSERT_GE(recorder->waitForLine(recorder_line("cam", "start"), 5s), 0) << context(*recorder);
    // Until a fragment (a second of video) has reached the file, which then already plays.
    bool aFragmentWritten = false;
    for (int i = 0; i < 150 && !aFragmentWritten; ++i) {
        std::this_thread::sleep_for(200ms);
        for (const std::string& path : files_under(dir.path())) {
            aFragmentWritten = aFragmentWritten || decode_video(path) >= 25;
        }
    }
    ASSERT_TRUE(aFragmentWritten) << context(*recorder);
    recorder->signal(SIGINT);
    ASSERT_GE(recorder->waitForLine(recorder_line("-", "stop", "SIGINT"), 5s), 0) << context(*recorder);
    recorder->signal(SIGINT);
    ASSERT_EQ(recorder->wait(20s), 3) << context(*recorder);
    EXPECT_LT(recorder->waitForLine(recorder_line("cam", "file"), 0ms), 0) << "the file was finished after all";

    const std::set<std::string> left = files_under(dir.path());
    ASSERT_EQ(left.size(), 1u) << context(*recorder);
    const std::string path = *left.begin();
    const DecodedVideo asLeft = decode_video_frames(path);
    ASSERT_TRUE(asLeft.ok) << path << " does not open";
    EXPECT_GE(asLeft.frames, 25) << "not even one fragment in the file";
    EXPECT_EQ(asLeft.errors, 0);
    EXPECT_TRUE(asLeft.firstIsKey);
    const auto fragmented = [&path] {
        const std::vector<std::string> boxes = mp4_top_level_boxes(path);
        return std::find(boxes.begin(), boxes.end(), "moof") != boxes.end();
    };
    EXPECT_TRUE(fragmented());

    auto next = record({"--id", "cam", "--input", kUnreachable, "--prefix", prefix, "--no-restart"});
    ASSERT_EQ(next->wait(20s), 1) << context(*next);
    const int recovered = next->waitForLine(recorder_line("cam", "recovered", path, " bytes"), 0ms);
    ASSERT_GE(recovered, 0) << context(*next);
    EXPECT_LT(recovered, next->waitForLine(recorder_line("cam", "start"), 0ms)) << "recovered after recording began";
    EXPECT_FALSE(fragmented()) << "not finished into classic form";
    EXPECT_EQ(decode_video_frames(path).markers, asLeft.markers);
}

TEST_F(RecorderCommand, ExitsWithTwoOnWhatItCannotRecord)
{
    std::ofstream(dir.file("broken.yaml")) << "cameras:\n  - id: a\n    segment: 0\n";
    const std::vector<std::vector<std::string>> cases = {
        {"--config", dir.file("broken.yaml")},
        {},
        {"--id", "a", "--input", kUnreachable, "--segment", "0"},
        {"--input", kUnreachable, "--prefix", "/proc/no-such-dir/cam"},
        {"--config", dir.file("missing.conf")},
        {"--input", kUnreachable, "--bogus"},
    };
    for (const std::vector<std::string>& args : cases) {
        auto recorder = record(args);
        EXPECT_EQ(recorder->wait(5s), 2) << context(*recorder);
        EXPECT_NE(recorder->stderrText().find("vdz-record: "), std::string::npos) << context(*recorder);
        EXPECT_TRUE(recorder->lines().empty()) << context(*recorder);
    }
    // Every error of a config file, each on a line of its own.
    auto broken = record({"--config", dir.file("broken.yaml")});
    EXPECT_EQ(broken->wait(5s), 2);
    EXPECT_EQ(broken->stderrText(), "vdz-record: " + dir.file("broken.yaml") + ":2: camera without input (or input_file)\n" +
                                        "vdz-record: " + dir.file("broken.yaml") +
                                        ":3: segment must be a whole number of seconds from 1 to 86400, got '0' (see vdz-record --help)\n");
}

TEST_F(RecorderCommand, HelpExplainsEveryOptionAndExitCode)
{
    auto recorder = record({"--help"});
    ASSERT_EQ(recorder->wait(5s), 0);
    const std::string help = recorder->stdoutText();
    for (const char* option : {"--id ID", "--input URL", "--prefix PREFIX", "--segment SECONDS", "--config FILE",
                               "--duration SECONDS", "--no-restart", "--stop-timeout SECONDS", "--log-level LEVEL",
                               "--max-age DURATION", "--max-size SIZE", "--on-file COMMAND", "--on-end COMMAND",
                               "--hook-shell", "--hook-jobs N", "--hook-timeout SECONDS", "--min-free SPACE",
                               "--http [ADDRESS:]PORT", "SIGHUP", "--help", "\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

}  // namespace
