// The camera's second, smaller encoding in the same SDP: the same pictures, numbered alike,
// with keyframes of its own timing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_input.h"
#include "rtsp_wire_session.h"
#include "test_camera.h"

namespace {

// Opens the test camera with its second encoding switched on, once for each codec, and compares
// what the two streams deliver. The SDP is counted first in a session that closes before the real
// client connects. Packets then go to the decoder of their own stream, and each decoded picture is
// stored as a Shown in that stream's list. After the reading, both lists pass through the same
// checks, which differ by stream only in first marker, size and keyframe phase.
struct Shown {
    int32_t marker;
    bool key;  // of the packet that brought the picture
    int width, height;
};

TEST(SubStream, SendsTheSamePicturesSmallerWithKeyframesOfItsOwn)
{
    for (const TestCameraOptions::Codec codec : {TestCameraOptions::Codec::H264, TestCameraOptions::Codec::H265}) {
        const bool h265 = codec == TestCameraOptions::Codec::H265;
        SCOPED_TRACE(h265 ? "H.265" : "H.264");
        TestCameraOptions options;
        options.codec = codec;
        options.marker = true;
        options.subStream = true;
        options.gop = 20;
        options.subStreamKeyframeOffset = 7;
        TestCamera camera(options);
        {
            RtspWireSession describer(camera.url());
            const std::string sdp = describer.describe();
            size_t videoSections = 0;
            for (size_t at = sdp.find("m=video"); at != std::string::npos; at = sdp.find("m=video", at + 1)) {
                videoSections++;
            }
            EXPECT_EQ(videoSections, 2u) << sdp;
        }
        RtspInput input(camera.url());
        ASSERT_EQ(input.status(), 0) << errorText(input.status());
        ASSERT_EQ(input.context()->nb_streams, 2u);
        std::vector<std::unique_ptr<MarkerDecoder>> decoders;
        for (unsigned i = 0; i < 2; i++) {
            const AVCodecParameters* parameters = input.context()->streams[i]->codecpar;
            ASSERT_EQ(parameters->codec_type, AVMEDIA_TYPE_VIDEO);
            EXPECT_EQ(parameters->codec_id, h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
            decoders.push_back(std::make_unique<MarkerDecoder>(parameters));
        }
        std::vector<Shown> shown[2];
        const auto start = Clock::now();
        Received info{};
        while (secondsSince(start) < 2.5) {
            const int status = input.read(&info);
            ASSERT_GE(status, 0) << errorText(status);
            // The key flag comes from the packet just fed in, so the keyframe check below holds
            // only while the decoder returns a picture along with its own packet.
            for (const Picture& p : decoders[static_cast<size_t>(info.stream)]->decodePictures(input.packet())) {
                shown[info.stream].push_back({p.marker, info.key, p.width, p.height});
            }
        }
        for (int stream = 0; stream < 2; stream++) {
            SCOPED_TRACE("stream " + std::to_string(stream));
            const std::vector<Shown>& pictures = shown[stream];
            ASSERT_GE(pictures.size(), 40u);
            // Its first picture is its first keyframe; the second stream's comes `offset`
            // pictures after the main one's.
            EXPECT_EQ(pictures.front().marker, stream == 0 ? 0 : options.subStreamKeyframeOffset);
            int keyframes = 0;
            for (size_t i = 0; i < pictures.size(); i++) {
                ASSERT_EQ(pictures[i].marker, pictures.front().marker + static_cast<int32_t>(i)) << "picture " << i;
                EXPECT_EQ(pictures[i].width, stream == 0 ? options.width : options.width / 2);
                EXPECT_EQ(pictures[i].height, stream == 0 ? options.height : options.height / 2);
                // Keyframes are counted from each stream's own first one. With a GOP of 20 and an
                // offset of 7, marker 27 gives phase 0 in the second stream, while the main one
                // has its keyframes at 0, 20 and 40.
                const int phase = (pictures[i].marker - (stream == 0 ? 0 : options.subStreamKeyframeOffset)) % options.gop;
                EXPECT_EQ(pictures[i].key, phase == 0) << "picture " << pictures[i].marker;
                keyframes += pictures[i].key ? 1 : 0;
            }
            // The 40 pictures asserted above cover two GOPs of 20, so two keyframes are certain
            // when the phases are right.
            EXPECT_GE(keyframes, 2);
        }
    }
}

}  // namespace
