// The camera reader of our own against libavformat's, recording the same camera side by side:
// every kind of stream the test camera sends (shared, so both readers get the same packets)
// and the shapes of the tests' own RTSP server (whose sessions are all alike). Both
// recordings' files are read back and compared packet by packet: the same bytes, keyframe
// flags, timestamps (up to a constant origin within a pair of files) and the same cuts.
// Where the readers differ by design, the kind says so and the test checks that difference.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/option_sets.h"
#include "media/camera_reader_choice.h"
#include "media_file.h"
#include "recorder/SaveMP4.h"
#include "report_log.h"
#include "shape_server.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;
using Sdp = TestCameraOptions::SdpParameterSets;
using Codec = TestCameraOptions::Codec;

ReportLog parityLog;
void parity_report(std::string id, std::string status, std::string detail)
{
    parityLog.add(id.c_str(), status.c_str(), detail.c_str());
}

// A packet of a recording, with the file it is in.
struct Written {
    size_t file = 0;
    PacketInfo packet;
};

struct Recording {
    std::vector<std::string> files;
    std::vector<Written> packets;  // every stream, file after file
    std::vector<std::vector<StreamInfo>> streams;  // per file
    std::vector<DecodedVideo> decoded;              // per file
};

Recording read_back(const std::vector<std::string>& files)
{
    Recording recording;
    recording.files = files;
    for (size_t i = 0; i < files.size(); ++i) {
        const MediaFile file = read_media_file(files[i]);
        EXPECT_TRUE(file.ok) << files[i];
        recording.streams.push_back(file.streams);
        recording.decoded.push_back(decode_video_frames(files[i]));
        for (const PacketInfo& packet : file.packets) {
            recording.packets.push_back({i, packet});
        }
    }
    return recording;
}

bool same_bytes(const PacketInfo& a, const PacketInfo& b)
{
    return a.stream == b.stream && a.size == b.size && a.dataHash == b.dataHash;
}

// Records the camera through both readers at once, for `seconds` after both reported a file.
std::pair<Recording, Recording> record_both(const std::string& url, int32_t segment, double seconds,
                                            const std::string& name, bool bothFile, bool sound)
{
    TempDir dir;
    const std::string theirsId = "libavformat-" + name;
    const std::string oursId = "own-" + name;
    SaveMP4 theirs(theirsId, url, dir.file("theirs"), segment, input_option_set(sound), output_option_set(), parity_report);
    SaveMP4 ours(oursId, url, dir.file("ours"), segment, input_option_set(sound), output_option_set(), parity_report);
    theirs.ChooseReader(CameraReader::Libavformat);
    ours.ChooseReader(sound ? CameraReader::OwnWithSound : CameraReader::Automatic);
    std::thread a([&] { theirs.Start(); });
    std::thread b([&] { ours.Start(); });
    const bool filed = parityLog.waitFor(oursId, "file", 1, 40s) &&
                       (!bothFile || parityLog.waitFor(theirsId, "file", 1, 40s));
    std::this_thread::sleep_for(std::chrono::duration<double>(filed ? seconds : 0));
    theirs.Stop();
    ours.Stop();
    a.join();
    b.join();
    EXPECT_TRUE(filed) << name << ": a reader wrote no file within 40 s";
    // Read before the folder goes.
    return {read_back(parityLog.files(theirsId)), read_back(parityLog.files(oursId))};
}

struct Comparison {
    size_t compared = 0;
    size_t differentBytes = 0, differentKeys = 0, differentTimes = 0, differentDurations = 0, differentCuts = 0;
    long startsApart = 0;          // packets of the main video stream one recording has before the other
    size_t leadingDifferent = 0;   // packets at the start of both that differ
    size_t acrossCuts = 0;         // of the other streams: packets one recording put in the next file
    size_t reportTicks = 0;        // timestamps a tick or two apart, where sender reports tie streams
    size_t reportShifts = 0;       // where a connection's first sender report moved its timestamps
    size_t missingAtStart = 0;     // of the other streams: packets libavformat's recording lacks at its start
    size_t keyframesMissingAtStart = 0;  // of those, keyframes
    size_t madeUpAtStart = 0;      // of the other streams: packets whose timestamps the muxer made up in libavformat's
    size_t lastFileTail = 0;       // packets past where either's last file ended
    // Of the other streams: where the last packet of a file lasts differently, one recording's
    // less the other's, per file.
    std::vector<int64_t> endDurations;
    std::string firstDifference;
};

void note(Comparison& c, size_t& count, const std::string& what)
{
    if (count++ == 0 && c.firstDifference.empty()) {
        c.firstDifference = what;
    }
}

std::vector<Written> packets_of(const Recording& recording, int stream)
{
    std::vector<Written> out;
    for (const Written& w : recording.packets) {
        if (w.packet.stream == stream) {
            out.push_back(w);
        }
    }
    return out;
}

// One stream of both recordings, from where both hold the same packet first, packet by packet
// up to the end of the shorter; the last file of each (cut short by the stop) only as far as
// both go. Cuts are compared on the main video stream, when both began at the same packet.
void compare_stream(const Recording& theirs, const Recording& ours, int stream, bool mainVideo, bool manyStreams,
                    Comparison& c)
{
    const std::vector<Written> a = packets_of(theirs, stream);
    const std::vector<Written> b = packets_of(ours, stream);
    if (a.empty() || b.empty()) {
        note(c, c.differentBytes, "stream " + std::to_string(stream) + " missing in one recording");
        return;
    }
    // The first packet both hold; what either holds before it is a difference of their starts.
    size_t t = a.size(), o = b.size();
    for (size_t j = 0; j < b.size() && j < 200 && j < t + o; ++j) {
        for (size_t i = 0; i < a.size() && i + j < t + o; ++i) {
            if (same_bytes(a[i].packet, b[j].packet)) {
                t = i;
                o = j;
                break;
            }
        }
    }
    if (t == a.size()) {
        note(c, c.differentBytes, "stream " + std::to_string(stream) + ": no packet in common");
        return;
    }
    if (mainVideo) {
        c.startsApart = static_cast<long>(t) - static_cast<long>(o);
        c.leadingDifferent = std::min(t, o);
    } else {
        c.missingAtStart += o;
        c.keyframesMissingAtStart += static_cast<size_t>(
            std::count_if(b.begin(), b.begin() + static_cast<long>(o), [](const Written& w) { return w.packet.key; }));
    }
    // libavformat 4.3 leaves a sub-stream's first packets without timestamps until the
    // camera's first sender report; the muxer then gives them one tick each (pts 0, 1, 2...),
    // where the reader of our own gives them their RTP times. Their bytes are still compared.
    if (!mainVideo) {
        size_t run = 1;
        while (t + run < a.size() && o + run < b.size() && a[t + run].file == a[t].file &&
               a[t + run].packet.pts == a[t].packet.pts + static_cast<int64_t>(run)) {
            ++run;
        }
        for (size_t i = 0; run > 1 && i < run; ++i, ++t, ++o) {
            ++c.madeUpAtStart;
            if (!same_bytes(a[t].packet, b[o].packet)) {
                note(c, c.differentBytes, "stream " + std::to_string(stream) + " packet " + std::to_string(t) + ": bytes");
            }
        }
        if (t == a.size() || o == b.size()) {
            return;
        }
    }
    const bool sameStart = mainVideo && t == o;
    int64_t ptsOrigin = 0, dtsOrigin = 0;
    bool originSet = false;
    int shifts = 0;
    size_t theirsFile = a[t].file, oursFile = b[o].file;
    const long fileOffset = static_cast<long>(a[t].file) - static_cast<long>(b[o].file);
    for (; t < a.size() && o < b.size(); ++t, ++o) {
        const Written& x = a[t];
        const Written& y = b[o];
        const bool theirsLast = x.file + 1 == theirs.files.size(), oursLast = y.file + 1 == ours.files.size();
        if ((theirsLast || oursLast) && !(theirsLast && oursLast && same_bytes(x.packet, y.packet))) {
            c.lastFileTail += std::min(a.size() - t, b.size() - o);
            break;
        }
        ++c.compared;
        const std::string where = "stream " + std::to_string(stream) + " packet " + std::to_string(t) + " (file " +
                                  std::to_string(x.file) + " / " + std::to_string(y.file) + ")";
        if (!same_bytes(x.packet, y.packet)) {
            note(c, c.differentBytes, where + ": bytes");
            continue;
        }
        if (x.packet.key != y.packet.key) {
            note(c, c.differentKeys, where + ": keyframe flag");
        }
        // libavformat hands a picture over when the next one begins: a packet of another stream
        // that came between them on the wire reaches the writer before it, and at a cut may go
        // into the other file.
        if (!mainVideo && static_cast<long>(x.file) - static_cast<long>(y.file) != fileOffset) {
            ++c.acrossCuts;
            originSet = false;
            continue;
        }
        const bool theirsCut = x.file != theirsFile, oursCut = y.file != oursFile;
        theirsFile = x.file;
        oursFile = y.file;
        if (theirsCut || oursCut) {
            originSet = false;  // each pair of files on an origin of its own
            if (sameStart && theirsCut != oursCut) {
                note(c, c.differentCuts, where + ": a file begins in one recording only");
            }
        }
        if (!originSet) {
            ptsOrigin = x.packet.pts - y.packet.pts;
            dtsOrigin = x.packet.dts - y.packet.dts;
            originSet = true;
        }
        // With more than one stream both readers tie the timestamps to the camera's sender
        // reports, but each connection gets reports of its own, at its own times: from one
        // on, a stream may be a tick off. A camera with a pipeline per session maps its clock
        // to wall-clock time anew for each: at each connection's first report its timestamps
        // move once, by what the two mappings differ (tens of milliseconds).
        const int64_t off = std::max(std::abs(x.packet.pts - y.packet.pts - ptsOrigin),
                                     std::abs(x.packet.dts - y.packet.dts - dtsOrigin));
        if (off > 0 && off <= 2 && manyStreams) {
            ++c.reportTicks;
            ptsOrigin = x.packet.pts - y.packet.pts;
            dtsOrigin = x.packet.dts - y.packet.dts;
        } else if (off > 0 && manyStreams && shifts < 2) {
            ++shifts;
            ++c.reportShifts;
            ptsOrigin = x.packet.pts - y.packet.pts;
            dtsOrigin = x.packet.dts - y.packet.dts;
        } else if (off > 0) {
            note(c, c.differentTimes, where + ": pts/dts " + std::to_string(x.packet.pts) + "/" +
                                          std::to_string(x.packet.dts) + " against " + std::to_string(y.packet.pts) + "/" +
                                          std::to_string(y.packet.dts));
        }
        // The last packet of either recording ends with the stop, at another moment in each.
        const bool endsRecording = t + 1 == a.size() || o + 1 == b.size();
        // The writer ends a file's sound with the file; where a sound packet fell on the other
        // side of a cut in one recording (see acrossCuts), it is a file's last in one only.
        const bool endsFile = !endsRecording && (a[t + 1].file != x.file || b[o + 1].file != y.file);
        if (!mainVideo && endsRecording) {
        } else if (!mainVideo && endsFile && x.packet.duration != y.packet.duration) {
            c.endDurations.push_back(x.packet.duration - y.packet.duration);
        } else if (std::abs(x.packet.duration - y.packet.duration) > (manyStreams ? 2 : 0)) {
            note(c, c.differentDurations, where + ": duration " + std::to_string(x.packet.duration) + " against " +
                                              std::to_string(y.packet.duration));
        }
    }
}

Comparison compare(const Recording& theirs, const Recording& ours)
{
    Comparison c;
    int streams = 0, video = -1;
    for (const auto& file : ours.streams) {
        streams = std::max(streams, static_cast<int>(file.size()));
        for (size_t s = 0; video < 0 && s < file.size(); ++s) {
            video = file[s].type == AVMEDIA_TYPE_VIDEO ? static_cast<int>(s) : -1;
        }
    }
    for (int s = 0; s < streams; ++s) {
        compare_stream(theirs, ours, s, s == video, streams > 1, c);
    }
    return c;
}

struct Kind {
    const char* name;
    // The test camera's options (shared), or a shape of the tests' own server.
    TestCameraOptions camera;
    bool shapeServer = false;
    Codec shapeCodec = Codec::H264;
    ShapeServer::Shape shape = ShapeServer::Shape::Plain;
    int32_t segment = 2;
    double seconds = 3.0;
    size_t atLeast = 60;  // packets compared
    // Ours read on the shared epoll threads instead of the recording's own.
    bool sharedThreads = false;
    // Both record the camera's sound.
    bool sound = false;
};

// Every session of the test camera is alike (its own pipeline from the first picture), unless
// shared: then the second reader joins the stream the first one began.
TestCameraOptions camera(void (*shape)(TestCameraOptions&))
{
    TestCameraOptions options;
    options.marker = true;
    options.gop = 25;
    shape(options);
    return options;
}

Kind shape_kind(const char* name, Codec codec, ShapeServer::Shape shape)
{
    Kind kind{name, {}};
    kind.shapeServer = true;
    kind.shapeCodec = codec;
    kind.shape = shape;
    return kind;
}

Kind with_sound(const char* name, TestCameraOptions::AudioCodec codec)
{
    Kind kind{name, {}};
    kind.camera.marker = true;
    kind.camera.gop = 25;
    kind.camera.audio = true;
    kind.camera.audioCodec = codec;
    kind.sound = true;
    return kind;
}

Kind on_shared_threads(Kind kind)
{
    kind.sharedThreads = true;
    return kind;
}

class ReaderParity : public testing::TestWithParam<Kind> {};

TEST_P(ReaderParity, BothReadersWriteTheSameFiles)
{
    const Kind& kind = GetParam();
    choose_camera_threads(kind.sharedThreads ? CameraThreads::Shared : CameraThreads::Recording);
    std::unique_ptr<TestCamera> camera;
    std::unique_ptr<ShapeServer> shapes;
    std::string url;
    if (kind.shapeServer) {
        shapes = std::make_unique<ShapeServer>();
        url = shapes->url(kind.shapeCodec, kind.shape);
    } else {
        camera = std::make_unique<TestCamera>(kind.camera);
        url = camera->url();
    }
    // Two connections to a shared stream may fall on either side of a keyframe, or, with the
    // machine busy, get a pipeline each: then again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto [theirs, ours] =
            record_both(url, kind.segment, kind.seconds, kind.name + std::to_string(attempt), true,
                        kind.sound);
        ASSERT_FALSE(theirs.files.empty());
        ASSERT_FALSE(ours.files.empty());
        const Comparison c = compare(theirs, ours);
        if ((c.startsApart != 0 || c.compared == 0) && attempt < 2 && !kind.shapeServer) {
            continue;
        }
        // libavformat drops what a camera sends before its answer to PLAY: its first keyframe
        // may lack the parameter sets and SEI sent ahead of it, or, missing a fragment, be
        // no keyframe at all, and then its recording begins a GOP later.
        const bool oursBeganEarlier = c.startsApart < 0;
        std::printf("%s: %zu packets compared in %zu / %zu files, starts %ld packets apart, %zu packets of other "
                    "streams missing at libavformat's start, %zu with timestamps its muxer made up, %zu different first, %zu in the other file at a cut; "
                    "different: %zu bytes, %zu keyframe flags, %zu timestamps, %zu durations, %zu cuts; %zu packets "
                    "of the last files not compared; %zu shifts at sender reports; the last sound of %zu files %lld ticks apart%s%s\n",
                    kind.name, c.compared, theirs.files.size(), ours.files.size(), c.startsApart, c.missingAtStart, c.madeUpAtStart,
                    c.leadingDifferent, c.acrossCuts,
                    c.differentBytes, c.differentKeys, c.differentTimes, c.differentDurations, c.differentCuts,
                    c.lastFileTail, c.reportShifts, c.endDurations.size(),
                    static_cast<long long>(c.endDurations.empty() ? 0 : c.endDurations[0]), c.firstDifference.empty() ? "" : "; first: ", c.firstDifference.c_str());
        EXPECT_GE(c.compared, kind.atLeast);
        EXPECT_TRUE(c.startsApart == 0 || oursBeganEarlier) << c.startsApart << ": libavformat's recording began first";
        EXPECT_LE(c.leadingDifferent, 1u);
        EXPECT_EQ(c.differentBytes, 0u) << c.firstDifference;
        EXPECT_EQ(c.differentKeys, 0u) << c.firstDifference;
        EXPECT_EQ(c.differentTimes, 0u) << c.firstDifference;
        // The packet before a shift lasts up to it.
        EXPECT_LE(c.differentDurations, c.reportShifts) << c.firstDifference;
        EXPECT_EQ(c.differentCuts, 0u) << c.firstDifference;
        // The last sound packet of a file may last a few milliseconds more or less in one
        // recording than in the other (not yet explained): at most one a file of each.
        EXPECT_LE(c.endDurations.size(), 2 * ours.files.size());
        // libavformat gives the first packet of a stream no timestamp (5.1 and later): the
        // writer places the main video stream's, but the muxer refuses another stream's. When
        // that packet was a sub-stream's keyframe, the sub-stream begins at its next one.
        const size_t otherStreams = ours.streams.empty() ? 0 : ours.streams[0].size() - 1;
        EXPECT_LE(c.keyframesMissingAtStart, otherStreams);
#if LIBAVFORMAT_VERSION_MAJOR >= 59
        EXPECT_EQ(c.madeUpAtStart, 0u) << "libavformat leaves a sub-stream's first timestamps to the muxer again";
#endif
        EXPECT_LE(c.acrossCuts, 2 * otherStreams * ours.files.size());
        // The same streams in every pair of files, as the writer was told of them; not in the
        // last files, which the stop cuts at another moment in each: one may end before a
        // sub-stream's first keyframe in it, and a track without samples is no stream.
        const size_t files = c.startsApart == 0 ? std::min(theirs.streams.size(), ours.streams.size()) - 1 : 0;
        for (size_t i = c.leadingDifferent > 0 ? 1 : 0; i < files; ++i) {
            ASSERT_EQ(theirs.streams[i].size(), ours.streams[i].size()) << "file " << i << " of " << theirs.streams.size() << " / " << ours.streams.size();
            for (size_t s = 0; s < theirs.streams[i].size(); ++s) {
                const StreamInfo& a = theirs.streams[i][s];
                const StreamInfo& b = ours.streams[i][s];
                EXPECT_EQ(a.codec, b.codec) << "file " << i << " stream " << s;
                EXPECT_EQ(a.width, b.width) << "file " << i << " stream " << s;
                EXPECT_EQ(a.height, b.height) << "file " << i << " stream " << s;
                EXPECT_EQ(a.extradataSize, b.extradataSize) << "file " << i << " stream " << s;
            }
        }
        return;
    }
}

// A recording that asks for the camera's sound is read by the reader of our own when the
// camera's SDP has none, by libavformat's when it has: said in a line.
std::string reader_lines(const char* id, bool sound, int& streams)
{
    TestCameraOptions options;
    options.audio = sound;
    TestCamera camera(options);
    TempDir dir;
    SaveMP4 recorder(id, camera.url(), dir.file(id), 1, input_option_set(true), output_option_set(), parity_report);
    testing::internal::CaptureStdout();
    std::thread reading([&] { recorder.Start(); });
    const bool filed = parityLog.waitFor(id, "file", 1, 30s);
    recorder.Stop();
    reading.join();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(filed) << printed;
    const std::vector<std::string> files = parityLog.files(id);
    streams = files.empty() ? 0 : static_cast<int>(read_media_file(files[0]).streams.size());
    return printed;
}

TEST(ReaderChoice, ARecordingOfTheSoundIsReadByOursUnlessTheCameraSendsSound)
{
    int streams = 0;
    const std::string silent = reader_lines("silent", false, streams);
    EXPECT_EQ(silent.find("Camera read through libavformat"), std::string::npos) << silent;
    EXPECT_EQ(streams, 1);
    const std::string sound = reader_lines("sound", true, streams);
    EXPECT_NE(sound.find("Camera read through libavformat: its sound is recorded (MPEG4-GENERIC)"), std::string::npos)
        << sound;
    EXPECT_EQ(streams, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReaderParity,
    testing::Values(
        Kind{"H264Baseline", camera([](TestCameraOptions&) {})},
        Kind{"H264BFrames", camera([](TestCameraOptions& o) { o.bframes = 2; })},
        Kind{"H265BFrames", camera([](TestCameraOptions& o) {
                 o.codec = Codec::H265;
                 o.bframes = 2;
             })},
        Kind{"InBandParameterSetsOnlyAndSlices", camera([](TestCameraOptions& o) {
                 o.sdpParameterSets = Sdp::Omit;
                 o.slices = 4;
             })},
        Kind{"GarbageSdpParameterSets", camera([](TestCameraOptions& o) { o.sdpParameterSets = Sdp::Garbage; })},
        Kind{"H265GarbageSdpParameterSets", camera([](TestCameraOptions& o) {
                 o.codec = Codec::H265;
                 o.sdpParameterSets = Sdp::Garbage;
             })},
        Kind{"TimestampWrap", camera([](TestCameraOptions& o) { o.wrapAfterSeconds = 2; })},
        Kind{"TimestampJumps",
             camera([](TestCameraOptions& o) {
                 o.jumpAfterSeconds = 1.6;
                 o.jumpBackSeconds = 1.5;
                 o.jumpForwardSeconds = 5;
             }),
             false, Codec::H264, ShapeServer::Shape::Plain, 10, 4.0},
        Kind{"ResolutionChangeWithSlicesBFramesAndInBandParameterSets",
             camera([](TestCameraOptions& o) {
                 o.resizeWidth = 160;
                 o.resizeHeight = 120;
                 o.resizeAfterSeconds = 2;
                 o.slices = 4;
                 o.bframes = 2;
                 o.sdpParameterSets = Sdp::Omit;
             }),
             false, Codec::H264, ShapeServer::Shape::Plain, 1, 3.0},
        Kind{"AudioBesideVideo", camera([](TestCameraOptions& o) { o.audio = true; })},
        with_sound("SoundAac", TestCameraOptions::AudioCodec::Aac),
        with_sound("SoundOpus", TestCameraOptions::AudioCodec::Opus),
        with_sound("SoundPcma", TestCameraOptions::AudioCodec::Pcma),
        with_sound("SoundPcmu", TestCameraOptions::AudioCodec::Pcmu),
        Kind{"SharedStream", camera([](TestCameraOptions& o) { o.shared = true; })},
        Kind{"SubStream", camera([](TestCameraOptions& o) { o.subStream = true; })},
        Kind{"H265SubStream", camera([](TestCameraOptions& o) {
                 o.codec = Codec::H265;
                 o.subStream = true;
             })},
        Kind{"OneFrameASecond",
             camera([](TestCameraOptions& o) {
                 o.fps = 1;
                 o.gop = 2;
             }),
             false, Codec::H264, ShapeServer::Shape::Plain, 2, 8.0, 8},
        Kind{"Uhd10Fps",
             camera([](TestCameraOptions& o) {
                 o.width = 3840;
                 o.height = 2160;
                 o.bitrateKbps = 20000;
                 o.fps = 10;
                 o.gop = 10;
             }),
             false, Codec::H264, ShapeServer::Shape::Plain, 1, 3.0, 30},
        on_shared_threads(Kind{"H264BFramesOnSharedThreads", camera([](TestCameraOptions& o) { o.bframes = 2; })}),
        on_shared_threads(Kind{"SubStreamOnSharedThreads", camera([](TestCameraOptions& o) { o.subStream = true; })}),
        on_shared_threads(Kind{"TimestampWrapOnSharedThreads", camera([](TestCameraOptions& o) { o.wrapAfterSeconds = 2; })}),
        shape_kind("ShapePlainH264", Codec::H264, ShapeServer::Shape::Plain),
        shape_kind("ShapePlainH265", Codec::H265, ShapeServer::Shape::Plain),
        shape_kind("ShapeJoinMidFuH264", Codec::H264, ShapeServer::Shape::JoinMidFu),
        shape_kind("ShapeJoinMidFuH265", Codec::H265, ShapeServer::Shape::JoinMidFu)),
    [](const testing::TestParamInfo<Kind>& info) { return info.param.name; });

}  // namespace
