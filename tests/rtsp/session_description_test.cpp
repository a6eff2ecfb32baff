// The SDPs cameras send, what the reader takes from them, and SDPs made to exhaust it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/rtsp_url.h"
#include "rtsp/session_description.h"

namespace {

using rtsp::Codec;

const char* const kCameraSdp =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed by a camera\r\n"
    "a=control:*\r\n"
    "a=range:npt=0-\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42c01e;sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==\r\n"
    "a=rtpmap:96 H264/90000\r\n"  // after its fmtp: some cameras write them so
    "a=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
    "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1408; SizeLength=13; IndexLength=3; "
    "IndexDeltaLength=3\r\n"
    "a=control:stream=1\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "a=control:stream=2\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n";

TEST(SessionDescription, CameraWithVideoAacG711AndMetadata)
{
    const rtsp::SdpResult result = rtsp::parse_session_description(kCameraSdp);
    ASSERT_TRUE(result.description) << result.error;
    const rtsp::SessionDescription& sdp = *result.description;
    EXPECT_EQ(sdp.control, "*");
    EXPECT_EQ(sdp.range, "npt=0-");
    ASSERT_EQ(sdp.media.size(), 4u);

    const rtsp::MediaDescription& video = sdp.media[0];
    EXPECT_EQ(video.codec, Codec::H264);
    EXPECT_TRUE(video.readable());
    EXPECT_EQ(video.clockRate, 90000u);
    EXPECT_EQ(video.payloadType, 96);
    EXPECT_EQ(video.control, "stream=0");
    ASSERT_EQ(video.parameterSets.size(), 2u);
    EXPECT_EQ(video.parameterSets[0][0], 0x67);  // SPS
    EXPECT_EQ(video.parameterSets[1], (std::vector<uint8_t>{0x68, 0xcb, 0x8c, 0xb2}));
    const std::vector<uint8_t> extradata = video.extradata();
    ASSERT_EQ(extradata.size(), 4 + video.parameterSets[0].size() + 4 + 4);
    EXPECT_EQ(std::vector<uint8_t>(extradata.begin(), extradata.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));

    const rtsp::MediaDescription& aac = sdp.media[1];
    EXPECT_EQ(aac.codec, Codec::AAC);
    EXPECT_TRUE(aac.readable()) << aac.unsupported;
    EXPECT_EQ(aac.clockRate, 16000u);
    EXPECT_EQ(aac.aac.sizeLength, 13u);
    EXPECT_EQ(aac.aac.indexLength, 3u);
    EXPECT_EQ(aac.aac.indexDeltaLength, 3u);
    EXPECT_EQ(aac.extradata(), (std::vector<uint8_t>{0x14, 0x08}));

    const rtsp::MediaDescription& g711 = sdp.media[2];
    EXPECT_EQ(g711.codec, Codec::PCMA);  // static payload type, no rtpmap
    EXPECT_EQ(g711.clockRate, 8000u);

    EXPECT_EQ(sdp.media[3].mediaType, "application");
    EXPECT_FALSE(sdp.media[3].readable());
}

struct MediaCase {
    const char* name;
    const char* section;
    Codec codec;
    bool readable;
    uint32_t clockRate;
    unsigned channels;
    size_t parameterSets;
};

TEST(SessionDescription, MediaSections)
{
    const std::vector<MediaCase> cases = {
        {"H.265 with VPS, SPS, PPS",
         "m=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000\na=fmtp:96 sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwBdlZgJ; "
         "sprop-sps=QgEBAWAAAAMAkAAAAwAAAwBdoAKAgC0WWVmkkyvAQAAA+kAAF3AC; sprop-pps=RAHBcrRiQA==\n",
         Codec::H265, true, 90000, 1, 3},
        {"H.265 with decoding order numbers", "m=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000\na=fmtp:96 sprop-max-don-diff=2\n",
         Codec::H265, false, 90000, 1, 0},
        {"H.264 interleaved mode", "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=2\n",
         Codec::H264, false, 90000, 1, 0},
        {"H.264 with parameter sets that are no base64",
         "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 sprop-parameter-sets=!!!!,aMuMsg==\n", Codec::H264, true,
         90000, 1, 1},
        {"Opus stereo", "m=audio 0 RTP/AVP 111\na=rtpmap:111 opus/48000/2\n", Codec::Opus, true, 48000, 2, 0},
        {"PCMU by name", "m=audio 0 RTP/AVP 100\na=rtpmap:100 PCMU/8000\n", Codec::PCMU, true, 8000, 1, 0},
        {"PCMU static", "m=audio 0 RTP/AVP 0\n", Codec::PCMU, true, 8000, 1, 0},
        {"AAC in LATM", "m=audio 0 RTP/AVP 96\na=rtpmap:96 MP4A-LATM/44100/2\n", Codec::Unknown, false, 44100, 2, 0},
        {"mpeg4-generic without a size length",
         "m=audio 0 RTP/AVP 96\na=rtpmap:96 mpeg4-generic/44100/2\na=fmtp:96 mode=AAC-hbr;config=1210\n", Codec::AAC,
         false, 44100, 2, 0},
        {"MJPEG", "m=video 0 RTP/AVP 26\n", Codec::Unknown, false, 0, 1, 0},
        {"H.264 without a clock", "m=video 0 RTP/AVP 96\na=rtpmap:96 H264\n", Codec::H264, false, 0, 1, 0},
        {"secure profile", "m=video 0 RTP/SAVP 96\na=rtpmap:96 H264/90000\n", Codec::H264, false, 90000, 1, 0},
        {"rtpmap of another payload type", "m=video 0 RTP/AVP 96\na=rtpmap:97 H264/90000\n", Codec::Unknown, false, 0, 1, 0},
        {"a media line too short", "m=video\n", Codec::Unknown, false, 0, 1, 0},
    };
    for (const MediaCase& c : cases) {
        const rtsp::SdpResult result = rtsp::parse_session_description(std::string("v=0\n") + c.section);
        ASSERT_TRUE(result.description) << c.name << ": " << result.error;
        ASSERT_EQ(result.description->media.size(), 1u) << c.name;
        const rtsp::MediaDescription& media = result.description->media[0];
        EXPECT_EQ(media.codec, c.codec) << c.name;
        EXPECT_EQ(media.readable(), c.readable) << c.name << ": " << media.unsupported;
        EXPECT_EQ(media.clockRate, c.clockRate) << c.name;
        EXPECT_EQ(media.channels, c.channels) << c.name;
        EXPECT_EQ(media.parameterSets.size(), c.parameterSets) << c.name;
    }
}

TEST(SessionDescription, HostileSizesAreRefusedWithAReason)
{
    std::string huge = "v=0\r\n";
    while (huge.size() < 8 * 1024 * 1024) {
        huge += "a=x-filler:" + std::string(1000, 'f') + "\r\n";
    }
    std::string thousand = "v=0\r\n";
    for (int i = 0; i < 1000; ++i) {
        thousand += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    }
    for (const std::string* text : {&huge, &thousand}) {
        const rtsp::SdpResult result = rtsp::parse_session_description(*text);
        EXPECT_FALSE(result.description);
        EXPECT_FALSE(result.error.empty());
    }
    const rtsp::SdpResult notSdp = rtsp::parse_session_description("<html>no</html>");
    EXPECT_FALSE(notSdp.description);
}

TEST(RtspUrl, AddressesAndCredentials)
{
    const auto url = rtsp::parse_rtsp_url("RTSP://us%40er:p%3Ass@192.168.0.9:8554/live/ch0?x=1");
    ASSERT_TRUE(url);
    EXPECT_FALSE(url->secure);
    EXPECT_EQ(url->host, "192.168.0.9");
    EXPECT_EQ(url->port, 8554);
    EXPECT_TRUE(url->hasCredentials);
    EXPECT_EQ(url->user, "us@er");
    EXPECT_EQ(url->password, "p:ss");
    EXPECT_EQ(url->requestUrl, "rtsp://192.168.0.9:8554/live/ch0?x=1");

    const auto secure = rtsp::parse_rtsp_url("rtsps://[fe80::1]/x");
    ASSERT_TRUE(secure);
    EXPECT_TRUE(secure->secure);
    EXPECT_EQ(secure->host, "fe80::1");
    EXPECT_EQ(secure->port, 322);

    for (const char* bad : {"http://cam/", "rtsp://", "rtsp://:554/", "rtsp://cam:0/", "rtsp://cam:70000/",
                            "rtsp://cam/a b", "rtsp://cam/\r\nInjected: 1", "rtsp://[::1/"}) {
        EXPECT_FALSE(rtsp::parse_rtsp_url(bad)) << bad;
    }
}

TEST(RtspUrl, ControlResolution)
{
    struct Case {
        const char* base;
        const char* control;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"rtsp://cam/live", "trackID=1", "rtsp://cam/live/trackID=1"},
        {"rtsp://cam/live/", "trackID=1", "rtsp://cam/live/trackID=1"},
        {"rtsp://cam/live/", "*", "rtsp://cam/live/"},
        {"rtsp://cam/live/", "", "rtsp://cam/live/"},
        {"rtsp://cam:554/live/", "rtsp://other/x", "rtsp://other/x"},
        {"rtsp://cam:554/live/", "RTSP://other/x", "RTSP://other/x"},
        {"rtsp://cam:554/live/a", "/media/1", "rtsp://cam:554/media/1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rtsp::resolve_control(c.base, c.control), c.expected) << c.base << " + " << c.control;
    }
}

}  // namespace
