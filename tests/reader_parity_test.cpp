// The camera reader of our own against libavformat's, recording the same camera side by side:
// every kind of stream the test camera sends (shared, so both readers get the same packets)
// and the shapes of the tests' own RTSP server (whose sessions are all alike). Both
// recordings' files are read back and compared packet by packet: the same bytes, keyframe
// flags, timestamps (up to a constant origin within a pair of files) and the same cuts.
// Where the readers differ by design, the kind says so and the test checks that difference.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/option_sets.h"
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
};

Recording read_back(const std::vector<std::string>& files)
{
    Recording recording;
    recording.files = files;
    for (size_t i = 0; i < files.size(); ++i) {
        const MediaFile file = read_media_file(files[i]);
        EXPECT_TRUE(file.ok) << files[i];
        recording.streams.push_back(file.streams);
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
                                            const std::string& name)
{
    TempDir dir;
    const std::string theirsId = "libavformat-" + name;
    const std::string oursId = "own-" + name;
    SaveMP4 theirs(theirsId, url, dir.file("theirs"), segment, input_option_set(), output_option_set(), parity_report);
    SaveMP4 ours(oursId, url, dir.file("ours"), segment, input_option_set(), output_option_set(), parity_report);
    theirs.ChooseReader(CameraReader::Libavformat);
    ours.ChooseReader(CameraReader::Automatic);
    std::thread a([&] { theirs.Start(); });
    std::thread b([&] { ours.Start(); });
    const bool filed = parityLog.waitFor(theirsId, "file", 1, 40s) && parityLog.waitFor(oursId, "file", 1, 40s);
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
    size_t lastFileTail = 0;  // packets past where either's last file ended
    std::string firstDifference;
};

void note(Comparison& c, size_t& count, const std::string& what)
{
    if (count++ == 0 && c.firstDifference.empty()) {
        c.firstDifference = what;
    }
}

// From where both recordings hold the same packet first, packet by packet up to the end of the
// shorter, the last file of each (cut short by the stop) compared only as far as both go.
Comparison compare(const Recording& theirs, const Recording& ours, long& startsApart)
{
    Comparison c;
    if (theirs.packets.empty() || ours.packets.empty()) {
        return c;
    }
    // The one that began later: its first packet is somewhere in the other's.
    size_t t = 0, o = 0;
    while (t < theirs.packets.size() && !same_bytes(theirs.packets[t].packet, ours.packets[0].packet)) {
        ++t;
    }
    if (t == theirs.packets.size()) {
        t = 0;
        while (o < ours.packets.size() && !same_bytes(ours.packets[o].packet, theirs.packets[0].packet)) {
            ++o;
        }
        if (o == ours.packets.size()) {
            c.firstDifference = "no packet in common at the start";
            return c;
        }
    }
    startsApart = static_cast<long>(t) - static_cast<long>(o);
    const bool sameStart = t == 0 && o == 0;
    std::vector<int64_t> ptsOrigin(16, INT64_MIN), dtsOrigin(16, INT64_MIN);
    size_t theirsFile = theirs.packets[t].file, oursFile = ours.packets[o].file;
    for (; t < theirs.packets.size() && o < ours.packets.size(); ++t, ++o) {
        const Written& a = theirs.packets[t];
        const Written& b = ours.packets[o];
        if (a.file + 1 == theirs.files.size() || b.file + 1 == ours.files.size()) {
            if (a.file + 1 == theirs.files.size() && b.file + 1 == ours.files.size() && same_bytes(a.packet, b.packet)) {
                // both in their last file: compare on as long as both go
            } else {
                c.lastFileTail = std::min(theirs.packets.size() - t, ours.packets.size() - o);
                break;
            }
        }
        ++c.compared;
        const std::string where = "packet " + std::to_string(c.compared) + " (file " + std::to_string(a.file) + " / " +
                                  std::to_string(b.file) + ")";
        if (!same_bytes(a.packet, b.packet)) {
            note(c, c.differentBytes, where + ": bytes");
            continue;
        }
        if (a.packet.key != b.packet.key) {
            note(c, c.differentKeys, where + ": keyframe flag");
        }
        // A cut: both begin a new file at the same packet.
        const bool theirsCut = a.file != theirsFile, oursCut = b.file != oursFile;
        theirsFile = a.file;
        oursFile = b.file;
        if (theirsCut || oursCut) {
            std::fill(ptsOrigin.begin(), ptsOrigin.end(), INT64_MIN);
            std::fill(dtsOrigin.begin(), dtsOrigin.end(), INT64_MIN);
            if (sameStart && theirsCut != oursCut) {
                note(c, c.differentCuts, where + ": a file begins in one recording only");
            }
        }
        const size_t s = static_cast<size_t>(a.packet.stream) % 16;
        if (ptsOrigin[s] == INT64_MIN) {
            ptsOrigin[s] = a.packet.pts - b.packet.pts;
            dtsOrigin[s] = a.packet.dts - b.packet.dts;
        }
        if (a.packet.pts - b.packet.pts != ptsOrigin[s] || a.packet.dts - b.packet.dts != dtsOrigin[s]) {
            note(c, c.differentTimes, where + ": timestamps " + std::to_string(a.packet.pts) + "/" +
                                          std::to_string(a.packet.dts) + " against " + std::to_string(b.packet.pts) +
                                          "/" + std::to_string(b.packet.dts));
        }
        if (a.packet.duration != b.packet.duration) {
            note(c, c.differentDurations, where + ": duration " + std::to_string(a.packet.duration) + " against " +
                                              std::to_string(b.packet.duration));
        }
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
    // By design the readers may begin at different keyframes (libavformat keeps a picture
    // whose first fragment never came, ours drops it); then cuts are not compared.
    bool startsMayDiffer = false;
};

TestCameraOptions shared(void (*shape)(TestCameraOptions&))
{
    TestCameraOptions options;
    options.marker = true;
    options.gop = 25;
    options.shared = true;
    shape(options);
    return options;
}

Kind shape_kind(const char* name, Codec codec, ShapeServer::Shape shape, bool startsMayDiffer = false)
{
    Kind kind{name, {}};
    kind.shapeServer = true;
    kind.shapeCodec = codec;
    kind.shape = shape;
    kind.startsMayDiffer = startsMayDiffer;
    return kind;
}

class ReaderParity : public testing::TestWithParam<Kind> {};

TEST_P(ReaderParity, BothReadersWriteTheSameFiles)
{
    const Kind& kind = GetParam();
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
    // Two connections to a shared stream may fall on either side of a keyframe: once more then.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto [theirs, ours] = record_both(url, kind.segment, kind.seconds, kind.name + std::to_string(attempt));
        ASSERT_FALSE(theirs.files.empty());
        ASSERT_FALSE(ours.files.empty());
        long startsApart = 0;
        const Comparison c = compare(theirs, ours, startsApart);
        if (startsApart != 0 && !kind.startsMayDiffer && attempt == 0) {
            continue;
        }
        std::printf("%s: %zu packets compared in %zu / %zu files, starts %ld packets apart; different: %zu bytes, "
                    "%zu keyframe flags, %zu timestamps, %zu durations, %zu cuts; %zu packets of the last files "
                    "not compared%s%s\n",
                    kind.name, c.compared, theirs.files.size(), ours.files.size(), startsApart, c.differentBytes,
                    c.differentKeys, c.differentTimes, c.differentDurations, c.differentCuts, c.lastFileTail,
                    c.firstDifference.empty() ? "" : "; first: ", c.firstDifference.c_str());
        EXPECT_GE(c.compared, 30u);
        EXPECT_EQ(c.differentBytes, 0u) << c.firstDifference;
        EXPECT_EQ(c.differentKeys, 0u) << c.firstDifference;
        EXPECT_EQ(c.differentTimes, 0u) << c.firstDifference;
        EXPECT_EQ(c.differentDurations, 0u) << c.firstDifference;
        EXPECT_EQ(c.differentCuts, 0u) << c.firstDifference;
        if (!kind.startsMayDiffer) {
            EXPECT_EQ(startsApart, 0) << "both recordings begin at the same keyframe";
        }
        // The same streams in every pair of files compared, as the writer was told of them.
        const size_t files = std::min(theirs.streams.size(), ours.streams.size());
        for (size_t i = 0; startsApart == 0 && i + 1 < files; ++i) {
            ASSERT_EQ(theirs.streams[i].size(), ours.streams[i].size());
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

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReaderParity,
    testing::Values(
        Kind{"H264Baseline", shared([](TestCameraOptions&) {})},
        Kind{"H264BFrames", shared([](TestCameraOptions& o) { o.bframes = 2; })},
        Kind{"H265BFrames", shared([](TestCameraOptions& o) {
                 o.codec = Codec::H265;
                 o.bframes = 2;
             })},
        Kind{"InBandParameterSetsOnlyAndSlices", shared([](TestCameraOptions& o) {
                 o.sdpParameterSets = Sdp::Omit;
                 o.slices = 4;
             })},
        Kind{"GarbageSdpParameterSets", shared([](TestCameraOptions& o) { o.sdpParameterSets = Sdp::Garbage; })},
        Kind{"H265GarbageSdpParameterSets", shared([](TestCameraOptions& o) {
                 o.codec = Codec::H265;
                 o.sdpParameterSets = Sdp::Garbage;
             })},
        Kind{"TimestampWrap", shared([](TestCameraOptions& o) { o.wrapAfterSeconds = 2; })},
        Kind{"TimestampJumps",
             shared([](TestCameraOptions& o) {
                 o.jumpAfterSeconds = 1.6;
                 o.jumpBackSeconds = 1.5;
                 o.jumpForwardSeconds = 5;
             }),
             false, Codec::H264, ShapeServer::Shape::Plain, 10, 4.0},
        Kind{"ResolutionChangeWithSlicesBFramesAndInBandParameterSets",
             shared([](TestCameraOptions& o) {
                 o.resizeWidth = 160;
                 o.resizeHeight = 120;
                 o.resizeAfterSeconds = 2;
                 o.slices = 4;
                 o.bframes = 2;
                 o.sdpParameterSets = Sdp::Omit;
             }),
             false, Codec::H264, ShapeServer::Shape::Plain, 1, 3.0},
        Kind{"AudioBesideVideo", shared([](TestCameraOptions& o) { o.audio = true; })},
        Kind{"SubStream", shared([](TestCameraOptions& o) { o.subStream = true; })},
        Kind{"H265SubStream", shared([](TestCameraOptions& o) {
                 o.codec = Codec::H265;
                 o.subStream = true;
             })},
        Kind{"OneFrameASecond",
             shared([](TestCameraOptions& o) {
                 o.fps = 1;
                 o.gop = 2;
             }),
             false, Codec::H264, ShapeServer::Shape::Plain, 2, 8.0},
        Kind{"Uhd10Fps",
             shared([](TestCameraOptions& o) {
                 o.width = 3840;
                 o.height = 2160;
                 o.bitrateKbps = 20000;
                 o.fps = 10;
                 o.gop = 10;
             }),
             false, Codec::H264, ShapeServer::Shape::Plain, 1, 3.0},
        shape_kind("ShapePlainH264", Codec::H264, ShapeServer::Shape::Plain),
        shape_kind("ShapePlainH265", Codec::H265, ShapeServer::Shape::Plain),
        shape_kind("ShapeJoinMidFuH264", Codec::H264, ShapeServer::Shape::JoinMidFu, true),
        shape_kind("ShapeJoinMidFuH265", Codec::H265, ShapeServer::Shape::JoinMidFu, true)),
    [](const testing::TestParamInfo<Kind>& info) { return info.param.name; });

}  // namespace
