// What real cameras send, recorded end to end: the test camera (or, for shapes GStreamer
// cannot make, the tests' own RTSP server) serves each kind of stream, the library records
// it through its entry points, and every file is read back the way a player would. Each
// file opens, begins with its keyframe shown at 0, has increasing dts, decodes without an
// error, and the frame numbers the camera drew run on without a loss or a repeat inside and
// between files (where the timestamps jump, a file ends and the frames up to the next
// keyframe may be missing; where the stop ends a stream with B-frames, those shown just
// before its last frame). Read back by both markers, every stream decodes from its first
// packet (each video stream from a keyframe of its own), the sound is there when recorded
// and not when not, starts with the pictures and in step with them, and nothing of it is
// lost or repeated within or between files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library.h"
#include "media_file.h"
#include "recorder/SaveMP4.h"
#include "recording_read_back.h"
#include "report_log.h"
#include "shape_server.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;
using Sdp = TestCameraOptions::SdpParameterSets;
using Shape = ShapeServer::Shape;
using Codec = TestCameraOptions::Codec;

// A stream of the tests' own server: its pictures are 320x240 at 25 fps, a keyframe every 25.
struct Served {
    Shape shape;
    Codec codec;
    double endlessAfterSeconds = 0;
};

struct StreamKind {
    const char* name;
    TestCameraOptions camera;
    int32_t segmentSeconds;
    double recordSeconds;  // after the first file report
    bool jumps = false;    // frames may be missing between files, up to a keyframe interval
    bool sound = false;    // the host asks for the camera's sound
    std::optional<Served> served = std::nullopt;  // from the shape server instead of the camera
    int firstPicture = 0;  // the number of the first picture recorded
};

TestCameraOptions camera(void (*shape)(TestCameraOptions&))
{
    TestCameraOptions options;
    options.marker = true;
    options.gop = 25;
    shape(options);
    return options;
}

TestCameraOptions withSound(TestCameraOptions::AudioCodec codec, bool subStream = false)
{
    TestCameraOptions options;
    options.marker = true;
    options.gop = 25;
    options.audio = true;
    options.audioCodec = codec;
    options.audioMarker = true;
    options.subStream = subStream;
    return options;
}

StreamKind served(const char* name, Served how, int32_t segmentSeconds, double recordSeconds, int firstPicture = 0)
{
    StreamKind kind{name, camera([](TestCameraOptions& o) { o.fps = 25; }), segmentSeconds, recordSeconds};
    kind.camera.codec = how.codec;
    kind.served = how;
    kind.firstPicture = firstPicture;
    return kind;
}

StreamKind sounding(const char* name, TestCameraOptions options, bool sound = true)
{
    StreamKind kind{name, options, 2, 5.0};
    kind.sound = sound;
    return kind;
}

// The largest video packet of the files: what a picture that never ended would show.
int largestVideoPacket(const std::vector<std::string>& files)
{
    int largest = 0;
    for (const std::string& f : files) {
        const MediaFile file = read_media_file(f);
        for (const PacketInfo& p : file.packetsOf(file.videoStream())) {
            largest = std::max(largest, p.size);
        }
    }
    return largest;
}

class RecordedStreams : public testing::TestWithParam<StreamKind> {};

TEST_P(RecordedStreams, RecordIntoFilesThatPlayWholeFromTheFirstKeyframe)
{
    const StreamKind& kind = GetParam();
    const Library& lib = library();
    ASSERT_EQ(lib.init_save_mp4(log_report), 0);
    std::optional<TestCamera> cam;
    std::optional<ShapeServer> server;
    std::string url;
    if (kind.served) {
        ShapeServerOptions options;
        options.endlessAfterSeconds = kind.served->endlessAfterSeconds;
        server.emplace(options);
        url = server->url(kind.served->codec, kind.served->shape);
    } else {
        cam.emplace(kind.camera);
        url = cam->url();
    }
    TempDir dir;
    const std::string id = std::string("kind-") + kind.name;
    testing::internal::CaptureStdout();
    lib.record_save_mp4_audio(kind.sound ? 1 : 0);
    lib.new_save_mp4(id.c_str(), url.c_str(), dir.file("cam").c_str(), kind.segmentSeconds);
    lib.record_save_mp4_audio(0);
    const bool filed = reports().waitFor(id, "file", 1, 40s);
    std::this_thread::sleep_for(std::chrono::duration<double>(filed ? kind.recordSeconds : 0));
    lib.stop_save_mp4(id.c_str());
    const bool ended = reports().waitFor(id, "end", 1, 20s);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(filed) << "no file within 40 s\n" << printed;

    const std::vector<std::string> files = reports().files(id);
    EXPECT_EQ(dir.files().size(), files.size()) << "a file left that was not reported";
    const int gop = kind.camera.gop > 0 ? kind.camera.gop : kind.camera.fps;
    int recorded = 0;
    int64_t first = -1;
    int64_t previous = -1;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        const MediaFile file = read_media_file(f);
        ASSERT_TRUE(file.ok);
        const std::vector<PacketInfo> video = file.packetsOf(file.videoStream());
        ASSERT_FALSE(video.empty());
        EXPECT_TRUE(video.front().key);
        EXPECT_EQ(video.front().pts, 0);
        EXPECT_EQ(file.startSeconds, 0);
        for (size_t i = 1; i < video.size(); ++i) {
            EXPECT_GT(video[i].dts, video[i - 1].dts) << "packet " << i;
            EXPECT_GE(video[i].pts, video[i].dts) << "packet " << i;
        }
        const DecodedVideo decoded = decode_video_frames(f);
        EXPECT_EQ(decoded.frames, static_cast<int>(video.size()));
        EXPECT_EQ(decoded.errors, 0);
        EXPECT_TRUE(decoded.firstIsKey);
        // A stop ends the last file in decode order: of a stream with B-frames, the frames
        // shown just before the last reference frame written may not have been read yet.
        const size_t stopTail = &f == &files.back() ? static_cast<size_t>(kind.camera.bframes) : 0;
        for (size_t i = 0; i < decoded.markers.size(); ++i) {
            const int64_t m = decoded.markers[i];
            ASSERT_GE(m, 0) << "unreadable frame number, frame " << i;
            if (first < 0) {
                first = m;
            } else if (i + stopTail >= decoded.markers.size()) {
                EXPECT_GT(m, previous) << "frame " << i;
                EXPECT_LE(m, previous + 1 + kind.camera.bframes) << "frame " << i;
            } else if (i > 0 || !kind.jumps) {
                EXPECT_EQ(m, previous + 1) << "frame " << i;
            } else {
                EXPECT_GT(m, previous) << "the next file begins before the jump";
                EXPECT_LE(m, previous + gop) << "more than a keyframe interval lost at the jump";
            }
            previous = m;
        }
        recorded += decoded.frames;
        const bool hasSound = std::any_of(file.streams.begin(), file.streams.end(),
                                          [](const StreamInfo& s) { return s.type == AVMEDIA_TYPE_AUDIO; });
        EXPECT_EQ(hasSound, kind.sound && kind.camera.audio) << "sound recorded only when asked for";
    }
    // The connection's first frame is a keyframe: the recording begins with it (or, joined
    // mid-picture, with the next keyframe).
    EXPECT_EQ(first, kind.firstPicture);
    if (kind.jumps) {
        EXPECT_GE(files.size(), 3u) << "the segment is longer than the recording: each jump ends a file";
    }
    if (!kind.jumps && kind.camera.bframes == 0) {
        ReadBackExpectations expect;
        expect.fps = kind.camera.fps;
        expect.audio = kind.sound && kind.camera.audio;
        expect.audioMarker = expect.audio && kind.camera.audioMarker;
        expect.audioLagSeconds = audio_lag_seconds(kind.camera.audioCodec);
        const RecordingReadBack back = read_back_recording(files, expect);
        std::string faults;
        for (const std::string& fault : back.faults) {
            faults += "  " + fault + "\n";
        }
        EXPECT_TRUE(back.faults.empty()) << faults << back.summary() << "What the library printed:\n" << printed;
        std::printf("%s", back.summary().c_str());
    }
    if (kind.served && kind.served->shape == Shape::EndlessFu) {
        // Nothing of the unit that never ended is in a file. Which reader drops it, and says
        // so, depends on the reader: the picture assembly's line is tested on its own.
        EXPECT_LT(largestVideoPacket(files), 64 * 1024);
    }
    std::printf("%s: %d of %lld frames sent up to the last one recorded, in %zu files\n", kind.name, recorded,
                static_cast<long long>(previous + 1), files.size());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RecordedStreams,
    testing::Values(
        StreamKind{"H264Baseline", camera([](TestCameraOptions&) {}), 2, 3.0},
        StreamKind{"H264BFrames", camera([](TestCameraOptions& o) { o.bframes = 2; }), 2, 3.0},
        StreamKind{"H265BFrames",
                   camera([](TestCameraOptions& o) {
                       o.codec = TestCameraOptions::Codec::H265;
                       o.bframes = 2;
                   }),
                   2, 3.0},
        StreamKind{"InBandParameterSetsOnlyAndSlices",
                   camera([](TestCameraOptions& o) {
                       o.sdpParameterSets = Sdp::Omit;
                       o.slices = 4;
                   }),
                   2, 3.0},
        StreamKind{"GarbageSdpParameterSets", camera([](TestCameraOptions& o) { o.sdpParameterSets = Sdp::Garbage; }),
                   2, 3.0},
        StreamKind{"H265GarbageSdpParameterSets",
                   camera([](TestCameraOptions& o) {
                       o.codec = TestCameraOptions::Codec::H265;
                       o.sdpParameterSets = Sdp::Garbage;
                   }),
                   2, 3.0},
        StreamKind{"TimestampWrap", camera([](TestCameraOptions& o) { o.wrapAfterSeconds = 2; }), 2, 3.0},
        StreamKind{"TimestampJumps",
                   camera([](TestCameraOptions& o) {
                       o.jumpAfterSeconds = 1.6;  // between keyframes
                       o.jumpBackSeconds = 1.5;
                       o.jumpForwardSeconds = 5;
                   }),
                   10, 4.0, true},
        StreamKind{"ResolutionChange",
                   camera([](TestCameraOptions& o) {
                       o.resizeWidth = 160;
                       o.resizeHeight = 120;
                       o.resizeAfterSeconds = 2;
                   }),
                   1, 3.0},
        StreamKind{"ResolutionChangeWithSlicesBFramesAndInBandParameterSets",
                   camera([](TestCameraOptions& o) {
                       o.resizeWidth = 160;
                       o.resizeHeight = 120;
                       o.resizeAfterSeconds = 2;
                       o.slices = 4;
                       o.bframes = 2;
                       o.sdpParameterSets = Sdp::Omit;
                   }),
                   1, 3.0},
        StreamKind{"OneFrameASecond",
                   camera([](TestCameraOptions& o) {
                       o.fps = 1;
                       o.gop = 2;
                   }),
                   2, 5.0},
        StreamKind{"Uhd20Mbits",
                   camera([](TestCameraOptions& o) {
                       o.width = 3840;
                       o.height = 2160;
                       o.bitrateKbps = 20000;
                   }),
                   1, 1.0},
        StreamKind{"UdpOnly461", camera([](TestCameraOptions& o) { o.refuseTcpStatus = 461; }), 2, 3.0},
        StreamKind{"UdpOnly400", camera([](TestCameraOptions& o) { o.refuseTcpStatus = 400; }), 2, 3.0},
        // The sound: AAC and Opus copied, G.711 converted to AAC; not recorded unless asked.
        sounding("AacSound", withSound(TestCameraOptions::AudioCodec::Aac)),
        sounding("OpusSound", withSound(TestCameraOptions::AudioCodec::Opus)),
        sounding("PcmaSound", withSound(TestCameraOptions::AudioCodec::Pcma)),
        sounding("PcmuSound", withSound(TestCameraOptions::AudioCodec::Pcmu)),
        sounding("SoundNotAskedFor", withSound(TestCameraOptions::AudioCodec::Aac), false),
        // A second video stream, with its keyframes half a keyframe interval after the main one's.
        StreamKind{"SubStream", camera([](TestCameraOptions& o) { o.subStream = true; }), 2, 5.0},
        sounding("SubStreamAndPcmaSound", withSound(TestCameraOptions::AudioCodec::Pcma, true)),
        // Joined mid-picture: the first packet is the middle of the first keyframe's slice.
        served("JoinedMidPictureH264", {Shape::JoinMidFu, Codec::H264}, 2, 3.0, 25),
        served("JoinedMidPictureH265", {Shape::JoinMidFu, Codec::H265}, 2, 3.0, 25),
        // A fragmented slice that never ends, from the first keyframe after 2 s on.
        served("EndlessUnitH264", {Shape::EndlessFu, Codec::H264, 2}, 1, 10.0),
        served("EndlessUnitH265", {Shape::EndlessFu, Codec::H265, 2}, 1, 10.0)),
    [](const testing::TestParamInfo<StreamKind>& info) { return info.param.name; });

// A camera over UDP whose packets do not all arrive: the receiving socket is made too small
// for a keyframe's burst, so the kernel drops datagrams. The files still open, start at a
// keyframe shown at 0, keep increasing dts and decode, and the muxer refuses nothing.
ReportLog lossyLog;
void lossy_report(std::string id, std::string status, std::string detail)
{
    lossyLog.add(id.c_str(), status.c_str(), detail.c_str());
}

TEST(LossyUdp, StillWritesFilesThatOpenAndDecode)
{
    TestCameraOptions options;
    options.marker = true;
    options.width = 640;
    options.height = 480;
    options.bitrateKbps = 4000;
    options.refuseTcpStatus = 461;
    TestCamera cam(options);
    TempDir dir;
    const OptionSet input{{"rtsp_transport", "udp"}, {"buffer_size", "4096"}, {"allowed_media_types", "video"},
                          {"max_delay", "100000"}};
    SaveMP4 recorder("lossy", cam.url(), dir.file("lossy"), 1, input, {{"movflags", "faststart"}}, lossy_report);
    testing::internal::CaptureStdout();
    std::thread stopper([&] {
        lossyLog.waitFor("lossy", "file", 3, 30s);
        recorder.Stop();
    });
    recorder.Start();
    stopper.join();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("refused"), std::string::npos) << printed;

    const std::vector<std::string> files = lossyLog.files("lossy");
    ASSERT_GE(files.size(), 3u);
    int errors = 0;
    int gaps = 0;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        const MediaFile file = read_media_file(f);
        ASSERT_TRUE(file.ok);
        const std::vector<PacketInfo> video = file.packetsOf(file.videoStream());
        ASSERT_FALSE(video.empty());
        EXPECT_TRUE(video.front().key);
        EXPECT_EQ(video.front().pts, 0);
        for (size_t i = 1; i < video.size(); ++i) {
            EXPECT_GT(video[i].dts, video[i - 1].dts) << "packet " << i;
        }
        const DecodedVideo decoded = decode_video_frames(f);
        ASSERT_TRUE(decoded.ok);
        EXPECT_GT(decoded.frames, 0);
        errors += decoded.errors;
        for (size_t i = 1; i < decoded.markers.size(); ++i) {
            gaps += decoded.markers[i] != decoded.markers[i - 1] + 1 ? 1 : 0;
        }
    }
    std::printf("lossy UDP: %zu files, %d decode errors, %d frame-number breaks\n", files.size(), errors, gaps);
    EXPECT_GT(errors + gaps, 0) << "no packet was lost: the test shows nothing";
}

}  // namespace
