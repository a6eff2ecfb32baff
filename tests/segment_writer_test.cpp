// Rolling files: where a recording is cut, what every file holds, and that nothing is lost or
// repeated at a cut. Local fixtures drive a recorder directly where exact frame positions
// matter; the test camera drives the library end to end through its entry points.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "library.h"
#include "media_file.h"
#include "recorder/SaveMP4.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kEndTimeout = 20s;

ReportLog directLog;
void direct_report(std::string id, std::string status, std::string detail)
{
    directLog.add(id.c_str(), status.c_str(), detail.c_str());
}

const OptionSet kOutputOptions{{"movflags", "faststart"}, {"vcodec", "copy"}};

// Records a local file to its end on the calling thread; returns the reported files.
std::vector<std::string> record_fixture(const std::string& id, const std::string& input,
                                        const std::string& prefix, int32_t segmentSeconds)
{
    SaveMP4 recorder(id, input, prefix, segmentSeconds, {}, kOutputOptions, direct_report);
    recorder.Start();
    return directLog.files(id);
}

std::vector<int> video_frames_per_file(const std::vector<std::string>& files)
{
    std::vector<int> counts;
    for (const std::string& f : files) {
        const MediaFile file = read_media_file(f);
        counts.push_back(static_cast<int>(file.packetsOf(file.videoStream()).size()));
    }
    return counts;
}

struct CutCase {
    const char* name;
    const char* fixture;
    int32_t segmentSeconds;
    std::vector<int> framesPerFile;
};

class Cuts : public testing::TestWithParam<CutCase> {};

// gop26: keyframes at frames 0, 26, 52, 78 of 100; frame 25 at exactly 1000 ms.
TEST_P(Cuts, FallOnTheFirstKeyframeAfterTheSegmentLength)
{
    TempDir dir;
    const CutCase& c = GetParam();
    const std::vector<std::string> files =
        record_fixture(std::string("cuts-") + c.name, fixture(c.fixture), dir.file("seg"), c.segmentSeconds);
    EXPECT_EQ(video_frames_per_file(files), c.framesPerFile);
    for (const std::string& f : files) {
        const MediaFile file = read_media_file(f);
        const std::vector<PacketInfo> video = file.packetsOf(file.videoStream());
        ASSERT_FALSE(video.empty()) << f;
        EXPECT_TRUE(video.front().key) << f;
        EXPECT_EQ(video.front().pts, 0) << f;
        EXPECT_EQ(video.front().dts, 0) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Cuts,
    testing::Values(
        // A result equal to the limit starts no look-ahead: the keyframe at 1040 ms stays in.
        CutCase{"AtTheLimit", "gop26.mkv", 1, {52, 48}},
        // One millisecond more does: the keyframe right after it opens the next file.
        CutCase{"OneMsPastTheLimit", "gop26_1001ms.mkv", 1, {26, 52, 22}},
        CutCase{"TwoSeconds", "gop26.mkv", 2, {52, 48}},
        CutCase{"ZeroSeconds", "gop26.mkv", 0, {26, 26, 26, 22}},
        CutCase{"NegativeSeconds", "gop26.mkv", -3, {26, 26, 26, 22}},
        // Audio packets all carry the key flag; they never end a file.
        CutCase{"AudioKeyPacketsDoNotCut", "gop26_audio.mkv", 1, {52, 48}},
        CutCase{"LongerThanTheInput", "gop26.mkv", 3600, {100}},
        // Past 2147483 s the limit in milliseconds saturates instead of wrapping negative.
        CutCase{"BeyondThe32BitLimit", "gop26.mkv", 2147484, {100}}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

TEST(SegmentWriter, AudioStaysWithItsFilesAcrossCuts)
{
    TempDir dir;
    const std::vector<std::string> files =
        record_fixture("audio-across-cuts", fixture("gop26_audio.mkv"), dir.file("av"), 1);
    ASSERT_EQ(files.size(), 2u);
    size_t audioPackets = 0;
    for (const std::string& f : files) {
        const MediaFile file = read_media_file(f);
        ASSERT_EQ(file.streams.size(), 2u);
        // Within one AAC frame after the pictures: the first frame from the keyframe's time on.
        EXPECT_GE(file.firstSeconds(1), 0);
        EXPECT_LT(file.firstSeconds(1), 1024.0 / 48000);
        audioPackets += file.packetsOf(1).size();
    }
    // 4 s of 48 kHz AAC is 188 frames; only those before the first keyframe are skipped.
    const MediaFile whole = read_media_file(fixture("gop26_audio.mkv"));
    EXPECT_LE(audioPackets, whole.packetsOf(1).size());
    EXPECT_GE(audioPackets + 2, whole.packetsOf(1).size());
}

// The last thing the parser flushes from a stream that broke off can be a lone delimiter:
// written as a frame, it would end the file with a sample no decoder accepts.
class TrailingDelimiter : public testing::TestWithParam<const char*> {};

TEST_P(TrailingDelimiter, IsNotWrittenAsAFrame)
{
    TempDir dir;
    const std::string input = fixture(std::string(GetParam()) + "_trailing_delimiter.ts");
    const std::vector<std::string> files =
        record_fixture(std::string("delimiter-") + GetParam(), input, dir.file("d"), 60);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(video_frames_per_file(files), std::vector<int>{100});
    EXPECT_EQ(decode_video(files[0]), 100);
}

INSTANTIATE_TEST_SUITE_P(Codecs, TrailingDelimiter, testing::Values("h264", "hevc"),
                         [](const testing::TestParamInfo<const char*>& info) { return info.param; });

TEST(SegmentWriter, FilesBegunInTheSameSecondGetDistinctNames)
{
    TempDir dir;
    // Four one-GOP files from a local file take a few milliseconds: all in one or two seconds.
    const std::vector<std::string> files =
        record_fixture("same-second", fixture("gop26.mkv"), dir.file("fast"), 0);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(dir.files(), [&] {
        std::vector<std::string> sorted = files;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }());
    std::map<std::string, int> seen;
    for (const std::string& f : files) {
        EXPECT_EQ(seen[f]++, 0) << "reported twice: " << f;
        const std::string name = f.substr(dir.path().string().size() + 1);
        EXPECT_EQ(name.rfind("fast_", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".mp4") << name;
    }
    EXPECT_EQ(video_frames_per_file(files), (std::vector<int>{26, 26, 26, 22}));
}

TEST(SegmentWriter, AnExistingFileIsNeverOverwritten)
{
    TempDir dir;
    const std::string prefix = dir.file("keep");
    const std::string now = std::to_string(std::time(nullptr));
    // Files that a previous run could have left for this second and the next.
    for (const std::string& t : {now, std::to_string(std::stoll(now) + 1)}) {
        std::FILE* f = std::fopen((prefix + "_" + t + ".mp4").c_str(), "w");
        std::fputs("earlier recording", f);
        std::fclose(f);
    }
    const std::vector<std::string> files = record_fixture("no-overwrite", fixture("gop26.mkv"), prefix, 3600);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("keep_"), std::string::npos);
    EXPECT_EQ(video_frames_per_file(files), std::vector<int>{100});
    for (const std::string& f : dir.files()) {
        if (f != files[0]) {
            EXPECT_EQ(std::filesystem::file_size(f), std::string("earlier recording").size()) << f;
        }
    }
}

struct OpenFailureCase {
    const char* name;
    std::string prefix;  // relative to the test folder
};

class FirstFileCannotOpen : public testing::TestWithParam<OpenFailureCase> {};

TEST_P(FirstFileCannotOpen, EndsTheRecordingWithoutAFileReport)
{
    TempDir dir;
    const std::string id = std::string("no-open-") + GetParam().name;
    testing::internal::CaptureStdout();
    const std::vector<std::string> files =
        record_fixture(id, fixture("gop26.mkv"), dir.file(GetParam().prefix), 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(files.empty());
    const std::vector<Report> got = directLog.of(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "end");
    EXPECT_NE(printed.find("Could not create output context\n"), std::string::npos) << printed;
    EXPECT_TRUE(dir.files().empty());  // no empty file left behind
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstFileCannotOpen,
                         testing::Values(OpenFailureCase{"MissingDirectory", "missing/seg"},
                                         OpenFailureCase{"PrefixTooLong", std::string(5000, 'p')}),
                         [](const testing::TestParamInfo<OpenFailureCase>& info) { return info.param.name; });

TEST(SegmentWriter, StopBeforeStartOpensTheInputButWritesNoFile)
{
    TempDir dir;
    SaveMP4 recorder("stopped-early", fixture("gop26.mkv"), dir.file("s"), 1, {}, kOutputOptions, direct_report);
    recorder.Stop();
    recorder.Start();
    const std::vector<Report> got = directLog.of("stopped-early");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "end");
    EXPECT_TRUE(dir.files().empty());
}

// ---- End to end, from the test camera through the exported functions ----------------------

class LiveRecording : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(library().init_save_mp4(check_file_report), 0); }

    // Checks, as the report arrives, that the file is complete (trailer written).
    static void check_file_report(const char* id, const char* status, const char* detail)
    {
        if (std::string(status) == "file") {
            const std::vector<std::string> boxes = mp4_top_level_boxes(detail);
            if (std::find(boxes.begin(), boxes.end(), "moov") == boxes.end()) {
                log_report(id, "file-not-closed", detail);
            }
        }
        log_report(id, status, detail);
    }

    // Every file starts at a keyframe at pts 0, and the frame numbers drawn by the camera run
    // on from file to file without a gap or a repeat. Returns the frames of every file.
    // No file is empty: one without frames is removed, not reported.
    static std::vector<int> check_gapless(const std::vector<std::string>& files, int64_t* firstFrame = nullptr)
    {
        std::vector<int> frames;
        int64_t previous = -1;
        for (const std::string& f : files) {
            const MediaFile file = read_media_file(f);
            EXPECT_TRUE(file.ok) << f;
            const std::vector<PacketInfo> video = file.packetsOf(file.videoStream());
            if (video.empty()) {
                ADD_FAILURE() << "no video in " << f;
                frames.push_back(0);
                continue;
            }
            EXPECT_TRUE(video.front().key) << f;
            EXPECT_EQ(video.front().pts, 0) << f;
            EXPECT_EQ(video.front().dts, 0) << f;
            // The camera sends 25 frames a second without reordering: every frame 40 ms on.
            const double tick = av_q2d(file.streams[file.videoStream()].timeBase);
            for (size_t i = 1; i < video.size(); ++i) {
                EXPECT_GT(video[i].dts, video[i - 1].dts) << f << " packet " << i;
                EXPECT_NEAR((video[i].pts - video[i - 1].pts) * tick, 0.040, 0.002) << f << " packet " << i;
            }
            std::vector<int64_t> markers;
            EXPECT_EQ(decode_video(f, &markers), static_cast<int>(video.size())) << f;
            if (firstFrame && previous < 0 && !markers.empty()) {
                *firstFrame = markers.front();
            }
            for (const int64_t m : markers) {
                EXPECT_GE(m, 0) << "unreadable frame number in " << f;
                if (previous >= 0) {
                    EXPECT_EQ(m, previous + 1) << "in " << f;
                }
                previous = m;
            }
            frames.push_back(static_cast<int>(video.size()));
        }
        return frames;
    }

    const Library& lib = library();
    ReportLog& log = reports();
};

struct LiveCase {
    const char* name;
    int gop;
    int32_t segmentSeconds;
};

class LiveCuts : public LiveRecording, public testing::WithParamInterface<LiveCase> {};

TEST_P(LiveCuts, FilesLastTheSegmentUpToOneGopAndJoinWithoutGaps)
{
    const LiveCase& c = GetParam();
    TestCameraOptions options;
    options.gop = c.gop;
    options.marker = true;
    TestCamera camera(options);
    TempDir dir;
    const std::string id = std::string("live-") + c.name;
    lib.new_save_mp4(id.c_str(), camera.url().c_str(), dir.file("cam").c_str(), c.segmentSeconds);
    ASSERT_TRUE(log.waitFor(id, "file", 3, 30s));
    lib.stop_save_mp4(id.c_str());
    ASSERT_TRUE(log.waitFor(id, "end", 1, kEndTimeout));

    const std::vector<Report> got = log.of(id);
    EXPECT_EQ(got.back().status, "end");
    EXPECT_EQ(log.count(id, "end"), 1u);
    EXPECT_EQ(log.count(id, "file-not-closed"), 0u);
    for (const Report& r : got) {
        if (r.status == "file") {
            EXPECT_NE(r.thread, got.back().thread);  // "file" on the writer, "end" on the reader
        }
    }
    const std::vector<std::string> files = reports().files(id);
    EXPECT_EQ(dir.files().size(), files.size());
    // The camera starts every connection at frame 0, a keyframe that libavformat hands over
    // with broken timestamps; it still opens the first file.
    int64_t firstFrame = -1;
    check_gapless(files, &firstFrame);
    EXPECT_EQ(firstFrame, 0);
    const double gopSeconds = c.gop / 25.0;
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        const double seconds = read_media_file(files[i]).videoSeconds();
        EXPECT_GE(seconds, c.segmentSeconds) << files[i];
        EXPECT_LE(seconds, c.segmentSeconds + gopSeconds + 0.001) << files[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Camera, LiveCuts,
                         testing::Values(LiveCase{"Gop1s", 25, 2}, LiveCase{"GopLongerThanSegment", 60, 1}),
                         [](const testing::TestParamInfo<LiveCase>& info) { return info.param.name; });

TEST_F(LiveRecording, APauseLongerThanTheLookAheadEndsTheFileAndTheNextStartsAtAKeyframe)
{
    TestCameraOptions options;
    options.gop = 100;  // 4 s: past the 1-s segment the writer waits for a keyframe most of the time
    options.marker = true;
    TestCamera camera(options);
    TempDir dir;
    lib.new_save_mp4("paused", camera.url().c_str(), dir.file("p").c_str(), 1);
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(log.count("paused", "file"), 0u);
    camera.pause();
    // Less than the 5-s socket time-out: the recording survives, but the file is cut.
    ASSERT_TRUE(log.waitFor("paused", "file", 1, 3s));
    camera.resume();
    ASSERT_TRUE(log.waitFor("paused", "file", 2, 20s));
    lib.stop_save_mp4("paused");
    ASSERT_TRUE(log.waitFor("paused", "end", 1, kEndTimeout));
    const std::vector<std::string> files = reports().files("paused");
    for (const std::string& f : files) {
        const MediaFile file = read_media_file(f);
        const std::vector<PacketInfo> video = file.packetsOf(file.videoStream());
        ASSERT_FALSE(video.empty()) << f;
        EXPECT_TRUE(video.front().key) << f;
        EXPECT_EQ(video.front().pts, 0) << f;
        EXPECT_GT(decode_video(f), 0) << f;
    }
}

TEST_F(LiveRecording, WhenTheCameraDiesTheLastFileIsClosedReportedAndPlays)
{
    TestCameraOptions options;
    options.marker = true;
    TestCamera camera(options);
    TempDir dir;
    lib.new_save_mp4("dies", camera.url().c_str(), dir.file("d").c_str(), 60);
    std::this_thread::sleep_for(3000ms);
    camera.kill();
    ASSERT_TRUE(log.waitFor("dies", "end", 1, kEndTimeout));
    const std::vector<std::string> files = reports().files("dies");
    ASSERT_EQ(files.size(), 1u);
    const std::vector<int> frames = check_gapless(files);
    EXPECT_GE(frames[0], 50);
}

TEST_F(LiveRecording, AStopBeforeTheFirstKeyframeLeavesNoFileAndReportsNone)
{
    TestCameraOptions options;
    options.gop = 250;  // 10 s
    options.shared = true;
    TestCamera camera(options);
    TempDir dir;
    // A first viewer starts the shared stream; the recording joins it between keyframes.
    lib.new_save_mp4("viewer", camera.url().c_str(), dir.file("viewer").c_str(), 60);
    std::this_thread::sleep_for(1500ms);
    lib.new_save_mp4("late", camera.url().c_str(), dir.file("late").c_str(), 60);
    // Its first file is begun once the stream is probed; the next keyframe is seconds away.
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    auto begun = [&] {
        for (const std::string& f : dir.files()) {
            if (f.find("/late_") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    while (!begun() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(begun());
    std::this_thread::sleep_for(500ms);
    lib.stop_save_mp4("late");
    lib.stop_save_mp4("viewer");
    ASSERT_TRUE(log.waitFor("late", "end", 1, kEndTimeout));
    ASSERT_TRUE(log.waitFor("viewer", "end", 1, kEndTimeout));
    EXPECT_TRUE(reports().files("late").empty());
    for (const std::string& f : dir.files()) {
        EXPECT_EQ(f.find("/late_"), std::string::npos) << "left behind: " << f;
    }
}

TEST_F(LiveRecording, ManyRecordingsOfOneCameraEachWriteTheirOwnGaplessFiles)
{
    TestCameraOptions options;
    options.shared = true;
    options.marker = true;
    options.width = 160;
    options.height = 120;
    TestCamera camera(options);
    TempDir dir;
    constexpr int kRecordings = 16;
    for (int i = 0; i < kRecordings; ++i) {
        const std::string id = "many-" + std::to_string(i);
        lib.new_save_mp4(id.c_str(), camera.url().c_str(), dir.file(id).c_str(), 1);
    }
    for (int i = 0; i < kRecordings; ++i) {
        ASSERT_TRUE(log.waitFor("many-" + std::to_string(i), "file", 2, 30s)) << i;
    }
    for (int i = 0; i < kRecordings; ++i) {
        lib.stop_save_mp4(("many-" + std::to_string(i)).c_str());
    }
    for (int i = 0; i < kRecordings; ++i) {
        const std::string id = "many-" + std::to_string(i);
        ASSERT_TRUE(log.waitFor(id, "end", 1, kEndTimeout)) << id;
        SCOPED_TRACE(id);
        const std::vector<std::string> files = reports().files(id);
        for (const std::string& f : files) {
            EXPECT_EQ(f.find(dir.file(id + "_")), 0u) << f;
        }
        check_gapless(files);
    }
}

}  // namespace
