// RTP headers as servers write them and as they may lie, sender reports, the timestamp
// unwrap and the sequence-gap count.
#include <gtest/gtest.h>

#include <vector>

#include "rtsp/rtp_clock.h"
#include "rtsp/rtp_packet.h"

namespace {

// payloadOffset and payloadSize are compared only for rows that parse; refused rows leave them at
// zero.
struct HeaderCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool parses;
    size_t payloadOffset;
    size_t payloadSize;
};

TEST(RtpPacket, Headers)
{
    // 0x80 is version 2 with no padding, extension or CSRCs; 0xe0 is the marker bit with payload
    // type 96. The variants below change the first byte only, so the later checks on the other
    // fields hold for each row that parses.
    const std::vector<uint8_t> fixed = {0x80, 0xe0, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};
    auto with = [&](std::vector<uint8_t> head, std::vector<uint8_t> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    std::vector<uint8_t> csrc = fixed;
    csrc[0] = 0x82;
    std::vector<uint8_t> extension = fixed;
    extension[0] = 0x90;
    std::vector<uint8_t> padded = fixed;
    padded[0] = 0xa0;
    std::vector<uint8_t> version1 = fixed;
    version1[0] = 0x40;
    // Two CSRCs add 8 bytes to the 12 of the fixed header, and an extension of one word adds 4 +
    // 4, so both payloads start at 20. The last byte of padding counts itself: of 5, 6, 0, 2 two
    // bytes remain, while a count of zero or one beyond the payload is refused.
    const std::vector<HeaderCase> cases = {
        {"plain", with(fixed, {9, 9, 9}), true, 12, 3},
        {"empty payload", fixed, true, 12, 0},
        {"two CSRCs", with(csrc, {0, 0, 0, 1, 0, 0, 0, 2, 7}), true, 20, 1},
        {"CSRCs past the end", with(csrc, {0, 0, 0, 1}), false, 0, 0},
        {"extension of one word", with(extension, {0xbe, 0xde, 0, 1, 1, 2, 3, 4, 7, 7}), true, 20, 2},
        {"extension longer than the packet", with(extension, {0xbe, 0xde, 0xff, 0xff, 1}), false, 0, 0},
        {"padding of two", with(padded, {5, 6, 0, 2}), true, 12, 2},
        {"padding larger than the payload", with(padded, {5, 9}), false, 0, 0},
        {"padding of zero", with(padded, {5, 0}), false, 0, 0},
        {"version 1", with(version1, {1}), false, 0, 0},
        {"shorter than a header", {0x80, 0x60, 0, 1}, false, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        const auto packet = rtsp::parse_rtp_packet(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(packet.has_value(), c.parses) << c.name;
        // A refused packet has nothing to compare, and reading through the empty optional would be
        // undefined.
        if (!packet) {
            continue;
        }
        EXPECT_EQ(packet->payload - c.bytes.data(), static_cast<ptrdiff_t>(c.payloadOffset)) << c.name;
        EXPECT_EQ(packet->payloadSize, c.payloadSize) << c.name;
        EXPECT_TRUE(packet->marker) << c.name;
        EXPECT_EQ(packet->payloadType, 96) << c.name;
        EXPECT_EQ(packet->sequence, 0x1234) << c.name;
        EXPECT_EQ(packet->timestamp, 0xdeadbeefu) << c.name;
        EXPECT_EQ(packet->ssrc, 0x01020304u) << c.name;
    }
}

TEST(RtpPacket, SenderReportInACompoundPacket)
{
    // A receiver report (no blocks) first, then the sender report, then an SDES.
    const std::vector<uint8_t> compound = {
        0x80, 201, 0, 1, 0, 0, 0, 9,                                          // RR
        0x80, 200, 0, 6, 0, 0, 0, 7, 0xe0, 0, 0, 1, 0x80, 0, 0, 0, 0, 0, 0x10, 0,  // SR
        0, 0, 0, 3, 0, 0, 0, 4,                                               // counts
        0x81, 202, 0, 1, 0, 0, 0, 7};
    const auto report = rtsp::find_sender_report(compound.data(), compound.size());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->ssrc, 7u);
    EXPECT_EQ(report->ntpTime, 0xe000000180000000ull);
    EXPECT_EQ(report->rtpTimestamp, 0x1000u);
    // A length that runs past the packet ends the walk.
    std::vector<uint8_t> lying = compound;
    // Offset 10 is the high byte of the sender report's length, which turns 6 words into 0xff06,
    // far beyond the buffer.
    lying[10] = 0xff;
    EXPECT_FALSE(rtsp::find_sender_report(lying.data(), lying.size()));
}

TEST(TimestampUnwrap, WrapsForwardAndStepsBack)
{
    // Each value is placed at the nearest distance from the one before: 0x800 after 0xfffff000 is
    // 0x1800 ahead, not almost 2^32 behind.
    rtsp::TimestampUnwrap clock;
    EXPECT_EQ(clock.unwrap(0xfffff000u), 0xfffff000ll);
    EXPECT_EQ(clock.unwrap(0x00000800u), 0x100000800ll);  // past 2^32
    EXPECT_EQ(clock.unwrap(0x00000400u), 0x100000400ll);  // a little back (B-frames)
    EXPECT_EQ(clock.unwrap(0xfffffc00u), 0xfffffc00ll);   // back over the wrap
    int64_t t = 0;
    for (int i = 0; i < 3000; ++i) {  // many wraps in 3 Mi steps
        // The cast cuts each sum to 32 bits, as a sender's clock would. A step of 0x00500000 is
        // far below half the range, so it reads as forward, and the 3000 steps cross 2^32 more
        // than three times.
        t = clock.unwrap(static_cast<uint32_t>(0xfffffc00u + static_cast<uint64_t>(i + 1) * 0x00500000u));
    }
    EXPECT_EQ(t, 0xfffffc00ll + 3000ll * 0x00500000ll);
}

TEST(SequenceGaps, CountsLossesAndDropsRepeats)
{
    rtsp::SequenceGaps gaps;
    using V = rtsp::SequenceGaps::Verdict;
    EXPECT_EQ(gaps.note(65534), V::Next);
    EXPECT_EQ(gaps.note(65535), V::Next);
    EXPECT_EQ(gaps.note(0), V::Next);  // wraps
    EXPECT_EQ(gaps.note(4), V::AfterGap);
    // From 0 to 4 the numbers 1, 2 and 3 are missing.
    EXPECT_EQ(gaps.lost(), 3u);
    EXPECT_EQ(gaps.note(4), V::Stale);
    // Number 2 was already counted as lost; arriving late it is stale and does not lower the
    // count.
    EXPECT_EQ(gaps.note(2), V::Stale);
    EXPECT_EQ(gaps.note(5), V::Next);
    EXPECT_EQ(gaps.stale(), 2u);
    EXPECT_EQ(gaps.gaps(), 1u);
    // A sender that starts its numbers again far behind is followed after a short run.
    int stale = 0;
    for (uint16_t s = 30000; s < 30100; ++s) {
        // The numbers sent are 40000 to 40099. Seen from 5, 40000 is over half the 16-bit range
        // ahead and so reads as behind; after at most 20 stale verdicts the new run has to be
        // accepted.
        stale += gaps.note(static_cast<uint16_t>(s - 30000 + 40000)) == V::Stale;
    }
    EXPECT_LE(stale, 20);
    // Next shows that the count now follows the new run, whose last number was 40099.
    EXPECT_EQ(gaps.note(40100), V::Next);
}

}  // namespace
