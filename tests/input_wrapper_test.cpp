// The input half of the media layer, on small local files.
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "descriptors_used_up.h"
#include "vodevidedazod.h"

namespace {

struct Input {
    InputWrapper record;
    explicit Input(const std::string& url) { init_input(&record, url.c_str()); }
    ~Input() { close_input(&record); }
};

struct VideoIndexCase {
    const char* file;
    int videoIndex;
};

class VideoIndex : public testing::TestWithParam<VideoIndexCase> {};

TEST_P(VideoIndex, IsTheFirstVideoStreamOrMinusOne)
{
    Input input(fixture(GetParam().file));
    ASSERT_EQ(open_and_probe(&input.record), 0);
    EXPECT_EQ(input.record.videoIndex, GetParam().videoIndex);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VideoIndex,
                         testing::Values(VideoIndexCase{"video_only.mkv", 0},
                                         VideoIndexCase{"audio_video.mkv", 1},
                                         VideoIndexCase{"two_video.mkv", 0},
                                         VideoIndexCase{"audio_only.mkv", -1}),
                         [](const testing::TestParamInfo<VideoIndexCase>& info) {
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

TEST(InputWrapper, UnopenableAddressPrintsItsMessageAndKeepsTheOptionsForClose)
{
    Input input("/nonexistent/dir/missing.mkv");
    set_avdic(&input.record.options, "probesize", "5000");
    testing::internal::CaptureStdout();
    EXPECT_EQ(open_and_probe(&input.record), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not open input file.\n");
    EXPECT_EQ(input.record.fmtCtx, nullptr);
    EXPECT_EQ(input.record.videoIndex, -1);
    EXPECT_NE(input.record.options, nullptr);  // freed by close_input (the leak check sees it)
}

TEST(InputWrapper, NoDescriptorLeftForTheSocketIsSaidBeforeTheUsualMessage)
{
    Input input("rtsp://127.0.0.1:1/cam0");  // the socket is never made, so nothing need listen
    testing::internal::CaptureStdout();
    {
        const DescriptorsUsedUp full;
        EXPECT_EQ(open_and_probe(&input.record), -1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Too many open files\nCould not open input file.\n");
}

TEST(InputWrapper, OptionsTheDemuxerDoesNotKnowStayInTheDictionary)
{
    Input input(fixture("video_only.mkv"));
    EXPECT_GE(set_avdic(&input.record.options, "no_such_option", "1"), 0);
    EXPECT_GE(set_avdic(&input.record.options, "no_such_option", "2"), 0);
    ASSERT_EQ(open_and_probe(&input.record), 0);
    const AVDictionaryEntry* left = av_dict_get(input.record.options, "no_such_option", nullptr, 0);
    ASSERT_NE(left, nullptr);
    EXPECT_STREQ(left->value, "2");  // the same key twice keeps the second value
    EXPECT_EQ(av_dict_count(input.record.options), 1);
}

TEST(InputWrapper, AddressesLongerThanTheOldLimitAreKeptWhole)
{
    const std::string longUrl = "rtsp://user:secret@camera.example/" + std::string(900, 'p') + "?a=1";
    InputWrapper record;
    init_input(&record, longUrl.c_str());
    EXPECT_EQ(std::string(record.url), longUrl);
    close_input(&record);
}

TEST(InputWrapper, AnAddressThatCannotFitIsRefusedWithoutOpeningAnything)
{
    const std::string hugeUrl = fixture("video_only.mkv") + "?" + std::string(VDZ_PATH_CAPACITY, 'x');
    testing::internal::CaptureStdout();
    Input input(hugeUrl);
    EXPECT_EQ(open_and_probe(&input.record), -1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Input address too long\nCould not open input file.\n");
    EXPECT_EQ(input.record.fmtCtx, nullptr);
}

TEST(InputWrapper, ReadsEveryPacketThenFailsAtTheEnd)
{
    Input input(fixture("video_only.mkv"));
    ASSERT_EQ(open_and_probe(&input.record), 0);
    int packets = 0;
    int keyframes = 0;
    int ret = 0;
    while (true) {
        AVPacketWrapper packet;
        init_av_packet(&packet);
        ASSERT_NE(packet.packet, nullptr);
        ret = read_input(&input.record, packet.packet);
        if (ret >= 0) {
            ++packets;
            keyframes += (packet.packet->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
        }
        close_av_packet(&packet);  // also after the failed read
        if (ret < 0) {
            break;
        }
    }
    EXPECT_EQ(ret, AVERROR_EOF);
    EXPECT_EQ(packets, 100);
    EXPECT_EQ(keyframes, 4);
}

TEST(InputWrapper, PacketRecordWithoutPacketClosesQuietly)
{
    AVPacketWrapper packet{nullptr};
    close_av_packet(&packet);
    EXPECT_EQ(packet.packet, nullptr);

    Input unopened("");
    AVPacketWrapper filled;
    init_av_packet(&filled);
    EXPECT_LT(read_input(&unopened.record, filled.packet), 0);  // no context: refused, no crash
    close_av_packet(&filled);
}

}  // namespace
