// What a sound packet lasts when RTP does not say: Opus from its table-of-contents byte, AAC
// from the stream's AudioSpecificConfig.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "codec/sound_frame.h"

namespace {

struct OpusCase {
    std::vector<uint8_t> packet;
    int samples;
};

TEST(SoundFrame, OpusPacketLastsItsFramesAt48kHz)
{
    const OpusCase cases[] = {
        {{}, 0},
        {{0x00}, 480},                // SILK 10 ms, one frame
        {{0x18}, 2880},               // SILK 60 ms
        {{0x78}, 960},                // hybrid 20 ms
        {{0x80}, 120},                // CELT 2.5 ms
        {{0xf8}, 960},                // CELT 20 ms, one frame: what cameras send
        {{0xf9, 0, 0}, 1920},         // two frames of the same size
        {{0xfa, 1, 0}, 1920},         // two frames of different sizes
        {{0xfb, 0x03, 0, 0, 0}, 2880},  // three frames, counted in the second byte
        {{0xfb}, 0},                  // the count missing
    };
    for (const OpusCase& c : cases) {
        EXPECT_EQ(opus_packet_samples(c.packet.data(), c.packet.size()), c.samples)
            << (c.packet.empty() ? -1 : c.packet[0]);
    }
}

TEST(SoundFrame, AacFrameIs1024SamplesUnlessTheConfigurationSays960)
{
    EXPECT_EQ(aac_frame_samples({0x12, 0x10}), 1024);  // AAC-LC, 44.1 kHz, 2 channels
    EXPECT_EQ(aac_frame_samples({0x14, 0x08}), 1024);  // AAC-LC, 16 kHz, 1 channel
    EXPECT_EQ(aac_frame_samples({0x12, 0x14}), 960);   // frame length flag set
    // An explicit frequency of 24 bits: the flag after it.
    EXPECT_EQ(aac_frame_samples({0x17, 0x80, 0x3e, 0x80, 0x14}), 960);
    EXPECT_EQ(aac_frame_samples({0x17, 0x80, 0x3e, 0x80, 0x10}), 1024);
    EXPECT_EQ(aac_frame_samples({}), 1024);
    EXPECT_EQ(aac_frame_samples({0x17, 0x80}), 1024);  // cut short before the flag
}

}  // namespace
