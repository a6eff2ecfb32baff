// The reader's way from what libavformat hands over to what the writer gets: the slices of a
// picture come apart (a keyframe's each with the parameter sets in front, as a GStreamer
// server sends them), the connection's first packet has no timestamps and the next ones of a
// reordered stream no dts. Made from a fixture's pictures, passed through the first-packet
// hold and the picture assembly as the reader chains them, written with write_frame, read back.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "media/media_records.h"
#include "media_file.h"
#include "recorder/first_packet_hold.h"
#include "recorder/picture_assembly.h"
#include "temp_dir.h"
#include "vodevidedazod.h"

namespace {

using PacketPtr = std::shared_ptr<AVPacketWrapper>;

bool is_slice(bool hevc, uint8_t header)
{
    return hevc ? ((header >> 1) & 0x3f) <= 31 : (header & 0x1f) >= 1 && (header & 0x1f) <= 5;
}

bool is_parameter_set(bool hevc, uint8_t header)
{
    const int type = hevc ? (header >> 1) & 0x3f : header & 0x1f;
    return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

PacketPtr packet_of(const std::vector<uint8_t>& data, const AVPacket& like)
{
    PacketPtr p = make_packet_record();
    av_new_packet(p->packet, static_cast<int>(data.size()));
    std::copy(data.begin(), data.end(), p->packet->data);
    av_packet_copy_props(p->packet, &like);
    return p;
}

// One packet per slice, with the units before a slice in front of it.
std::vector<PacketPtr> split_into_slices(const AVPacket& picture, bool hevc)
{
    std::vector<std::pair<const uint8_t*, size_t>> units;
    const uint8_t* d = picture.data;
    const size_t size = static_cast<size_t>(picture.size);
    for (size_t i = 0; i + 3 <= size; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            units.push_back({d + i + 3, 0});
            i += 2;
        }
    }
    for (size_t u = 0; u < units.size(); ++u) {
        const uint8_t* end = u + 1 < units.size() ? units[u + 1].first - 3 : d + size;
        units[u].second = static_cast<size_t>(end - units[u].first);
    }
    std::vector<PacketPtr> parts;
    std::vector<uint8_t> parameterSets, pending;
    for (const auto& unit : units) {
        pending.insert(pending.end(), {0, 0, 0, 1});
        pending.insert(pending.end(), unit.first, unit.first + unit.second);
        if (is_parameter_set(hevc, unit.first[0])) {
            parameterSets.insert(parameterSets.end(), {0, 0, 0, 1});
            parameterSets.insert(parameterSets.end(), unit.first, unit.first + unit.second);
        }
        if (is_slice(hevc, unit.first[0])) {
            parts.push_back(packet_of(pending, picture));
            pending = (picture.flags & AV_PKT_FLAG_KEY) ? parameterSets : std::vector<uint8_t>{};
        }
    }
    return parts;
}

struct Collect {
    std::vector<PacketPtr> packets;
    void push(PacketPtr p) { packets.push_back(std::move(p)); }
};

class SplitPictures : public testing::TestWithParam<const char*> {};

TEST_P(SplitPictures, BecomeOneSampleEachThatDecodesWithoutErrors)
{
    InputWrapper in;
    init_input(&in, fixture(GetParam()).c_str());  // B-frames, four slices a picture
    ASSERT_EQ(open_and_probe(&in), 0);
    AVCodecParameters* par = in.fmtCtx->streams[0]->codecpar;
    av_freep(&par->extradata);  // an SDP without parameter sets
    par->extradata_size = 0;
    const bool hevc = par->codec_id == AV_CODEC_ID_HEVC;

    Collect toWriter;
    FirstVideoPacketHold hold(in);
    struct {
        FirstVideoPacketHold& hold;
        Collect& toWriter;
        void take(PacketPtr p) { hold.take(std::move(p), toWriter); }
    } held{hold, toWriter};
    PictureAssembly pictures(in);
    int sent = 0;
    size_t slices = 0;
    AVPacket* packet = av_packet_alloc();
    for (; read_input(&in, packet) >= 0; ++sent) {
        if (sent == 0) {
            packet->pts = packet->dts = AV_NOPTS_VALUE;
        } else if (sent < 3) {
            packet->dts = AV_NOPTS_VALUE;
        }
        for (PacketPtr& part : split_into_slices(*packet, hevc)) {
            ++slices;
            pictures.take(std::move(part), held);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    pictures.flush(held);
    hold.flush(toWriter);
    EXPECT_EQ(slices, 4u * sent);
    EXPECT_EQ(static_cast<int>(toWriter.packets.size()), sent);

    TempDir dir;
    const std::string path = dir.file("out.mp4");
    OutputWrapper out;
    init_output(&out, &in, path.c_str());
    ASSERT_EQ(open_output(&out), 0);
    testing::internal::CaptureStdout();
    for (const PacketPtr& p : toWriter.packets) {
        EXPECT_GE(write_frame(&out, p->packet), 0);
    }
    close_output(&out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing refused
    close_input(&in);

    const MediaFile file = read_media_file(path);
    ASSERT_TRUE(file.ok);
    EXPECT_EQ(file.startSeconds, 0);
    const std::vector<PacketInfo> video = file.packetsOf(0);
    ASSERT_EQ(static_cast<int>(video.size()), sent);  // the first picture too
    EXPECT_TRUE(video.front().key);
    EXPECT_EQ(video.front().pts, 0);
    for (size_t i = 1; i < video.size(); ++i) {
        EXPECT_GT(video[i].dts, video[i - 1].dts) << i;
        EXPECT_GE(video[i].pts, video[i].dts) << i;
    }
    const DecodedVideo decoded = decode_video_frames(path);
    EXPECT_EQ(decoded.frames, sent);
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_TRUE(decoded.firstIsKey);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SplitPictures, testing::Values("bframes.ts", "hevc_bframes.ts"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

}  // namespace
