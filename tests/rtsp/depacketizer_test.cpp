// Access units out of RTP payloads for every codec the reader takes, byte for byte as
// libavformat's RTSP reader gives them, and the bounds that hold against a hostile sender.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/access_unit.h"
#include "rtsp/video_access_unit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One RTP packet as a test row. afterGap comes last with a default, so only rows that follow a
// loss need to name it.
struct Sent {
    Bytes payload;
    uint32_t timestamp;
    bool marker;
    bool afterGap = false;
};

rtsp::MediaDescription media_of(rtsp::Codec codec)
{
    rtsp::MediaDescription media;
    media.codec = codec;
    media.clockRate = codec == rtsp::Codec::AAC ? 16000 : 90000;
    media.protocol = "RTP/AVP";
    // Matches the AU headers that aac_payload writes: 13 bits of size, then 3 bits of index.
    media.aac = {13, 3, 3};
    return media;
}

// Pushes the packets in order through one depacketizer and collects what comes out. The caller
// keeps the depacketizer, so its counts can be read afterwards.
std::vector<rtsp::AccessUnit> depacketize(rtsp::Depacketizer& depacketizer, const std::vector<Sent>& packets,
                                          bool flush = true)
{
    std::vector<rtsp::AccessUnit> out;
    for (const Sent& sent : packets) {
        rtsp::RtpPacket packet;
        packet.version = 2;
        packet.marker = sent.marker;
        packet.timestamp = sent.timestamp;
        // The packet only points into the row's bytes, which stay alive in the caller's list
        // during push().
        packet.payload = sent.payload.data();
        packet.payloadSize = sent.payload.size();
        depacketizer.push(packet, sent.timestamp, sent.afterGap, out);
    }
    // Without the flush a last picture that has no marker would stay inside the depacketizer, as
    // the second slice of the new-timestamp case would.
    if (flush) {
        depacketizer.flush(out);
    }
    return out;
}

// Joins byte strings, so an expected unit can be written as start codes and NAL units in their
// order.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

const Bytes kStart = {0, 0, 0, 1};
// The low five bits of the first byte are the H.264 NAL type: 0x67 gives 7 (SPS), 0x68 gives 8
// (PPS), 0x65 gives 5 (IDR) and 0x41 gives 1 (a non-IDR slice).
const Bytes kSps = {0x67, 0x42, 0xc0, 0x1e};
const Bytes kPps = {0x68, 0xcb, 0x8c};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x10, 0x20};
const Bytes kSlice = {0x41, 0x9a, 0x02, 0x03};

// units and keyframes run in parallel: keyframes needs an entry for each unit, because
// expect_units reads both with the same index.
struct VideoCase {
    const char* name;
    std::vector<Sent> packets;
    std::vector<Bytes> units;
    std::vector<bool> keyframes;
};

void expect_units(rtsp::Codec codec, const std::vector<VideoCase>& cases)
{
    for (const VideoCase& c : cases) {
        // A new depacketizer for each case keeps an open fragment or a half-gathered picture from
        // leaking into the next one.
        auto depacketizer = rtsp::make_depacketizer(media_of(codec));
        ASSERT_TRUE(depacketizer);
        const auto units = depacketize(*depacketizer, c.packets);
        // The sizes must agree before the loop indexes both lists. A mismatch leaves this helper,
        // so the cases after it do not run.
        ASSERT_EQ(units.size(), c.units.size()) << c.name;
        for (size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(units[i].data, c.units[i]) << c.name << " unit " << i;
            EXPECT_EQ(units[i].keyframe, c.keyframes[i]) << c.name << " unit " << i;
        }
    }
}

TEST(H264Depacketizer, Packetizations)
{
    // FU-A of the IDR: indicator keeps F and NRI, the header the type with S and E.
    const Bytes fuStart = {0x7c, 0x85, 0x88, 0x84};
    // Only the first fragment's type and the indicator rebuild the NAL header: 0x7c & 0xe0 is
    // 0x60, and with type 5 that makes 0x65, the first byte of kIdr. The bytes after the two FU
    // bytes then follow in order: 88 84, 00, 10 20.
    const Bytes fuMiddle = {0x7c, 0x05, 0x00};
    const Bytes fuEnd = {0x7c, 0x45, 0x10, 0x20};
    // 0x78 has type 24, STAP-A. A 16-bit size stands before each NAL unit, here 4 for the SPS and
    // 3 for the PPS.
    const Bytes stap = {0x78, 0, 4, 0x67, 0x42, 0xc0, 0x1e, 0, 3, 0x68, 0xcb, 0x8c};
    // A damaged NAL unit costs only itself: what was complete in the same picture still comes out,
    // and the keyframe flag falls away when the IDR is the part lost. In the lying STAP-A the
    // first size, 3, covers the PPS, but the next, 0x1000, asks for 4096 bytes where one is left.
    const std::vector<VideoCase> cases = {
        {"single NAL units, marker on the last",
         {{kSps, 10, false}, {kPps, 10, false}, {kIdr, 10, true}, {kSlice, 3610, true}},
         {cat({kStart, kSps, kStart, kPps, kStart, kIdr}), cat({kStart, kSlice})},
         {true, false}},
        {"STAP-A then FU-A",
         {{stap, 10, false}, {fuStart, 10, false}, {fuMiddle, 10, false}, {fuEnd, 10, true}},
         {cat({kStart, kSps, kStart, kPps, kStart, kIdr})},
         {true}},
        {"a new timestamp ends a picture without its marker",
         {{kSlice, 10, false}, {kSlice, 20, false}},
         {cat({kStart, kSlice}), cat({kStart, kSlice})},
         {false, false}},
        {"a fragment without its start is dropped",
         {{fuMiddle, 10, false}, {fuEnd, 10, false}, {kSlice, 10, true}},
         {cat({kStart, kSlice})},
         {false}},
        {"a fragment cut by a gap is dropped, the rest of the picture kept",
         {{kSps, 10, false}, {fuStart, 10, false}, {fuEnd, 10, true, true}},
         {cat({kStart, kSps})},
         {false}},
        {"a fragment that never ends before the marker is dropped",
         {{kSlice, 10, false}, {fuStart, 10, false}, {fuMiddle, 10, true}},
         {cat({kStart, kSlice})},
         {false}},
        {"a STAP-A whose size lies keeps the units before it",
         {{Bytes{0x78, 0, 3, 0x68, 0xcb, 0x8c, 0x10, 0x00, 0x65}, 10, true}},
         {cat({kStart, kPps})},
         {false}},
        {"STAP-B, MTAP, FU-B and empty payloads yield nothing",
         {{Bytes{0x79, 0, 0}, 10, false}, {Bytes{0x7a, 1}, 10, false}, {Bytes{0x7d, 0x85, 1}, 10, false}, {Bytes{}, 10, true}},
         {},
         {}},
    };
    expect_units(rtsp::Codec::H264, cases);
}

TEST(H264Depacketizer, CountsWhatItLeavesOut)
{
    auto depacketizer = rtsp::make_depacketizer(media_of(rtsp::Codec::H264));
    depacketize(*depacketizer, {{Bytes{0x7c, 0x05, 1}, 1, false},           // without start
                                {Bytes{0x7c, 0x85, 1}, 1, false},           // open ...
                                {Bytes{0x7c, 0x05, 1}, 2, true},            // ... cut by a new timestamp
                                {Bytes{0x78, 0, 9, 1}, 3, true},            // STAP-A lies
                                {Bytes{0x79}, 4, true}});                   // STAP-B
    const rtsp::DepacketizerCounts& counts = depacketizer->counts();
    // Two, because the piece at timestamp 2 counts as well: the new timestamp closes the fragment
    // it might have continued, which is the one unfinished fragment below.
    EXPECT_EQ(counts.fragmentsWithoutStart, 2u);
    EXPECT_EQ(counts.unfinishedFragments, 1u);
    EXPECT_EQ(counts.malformedPackets, 1u);
    EXPECT_EQ(counts.unsupportedPackets, 1u);
}

// An FU-A that never ends, all at one timestamp and without a marker: memory stays within
// the bound, the picture is dropped with a count, and the stream goes on after it.
TEST(H264Depacketizer, FragmentThatNeverEndsIsBounded)
{
    auto depacketizer = rtsp::make_depacketizer(media_of(rtsp::Codec::H264));
    // The filler is overwritten with an FU-A indicator and header: 0x05 is a middle piece of type
    // 5, and first differs only in its S bit, 0x85.
    Bytes piece(1400, 0x55);
    piece[0] = 0x7c;
    piece[1] = 0x05;
    Bytes first = piece;
    first[1] = 0x85;
    std::vector<rtsp::AccessUnit> out;
    rtsp::RtpPacket packet;
    packet.version = 2;
    packet.payload = first.data();
    packet.payloadSize = first.size();
    depacketizer->push(packet, 1000, false, out);
    packet.payload = piece.data();
    packet.payloadSize = piece.size();
    // Each piece adds 1398 bytes after its two header bytes, so twice the bound in sent bytes
    // still goes far past the bound in gathered ones.
    const size_t pieces = 2 * rtsp::VideoAccessUnitBuilder::kMaxBoundBytes / piece.size();  // 16 MiB sent
    for (size_t i = 0; i < pieces; ++i) {
        depacketizer->push(packet, 1000, false, out);
    }
    EXPECT_TRUE(out.empty());
    // The picture is counted once, however many more of its pieces arrive after it passed the
    // bound.
    EXPECT_EQ(depacketizer->counts().oversizedUnits, 1u);
    const Bytes next = cat({kIdr});
    packet.payload = next.data();
    packet.payloadSize = next.size();
    // The marker completes this picture inside push(), so no flush is needed to see it.
    packet.marker = true;
    depacketizer->push(packet, 4600, false, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, cat({kStart, kIdr}));
    EXPECT_TRUE(out[0].keyframe);
}

TEST(H265Depacketizer, Packetizations)
{
    // H.265 has a two-byte NAL header with the type in bits 1 to 6 of the first byte: 0x26 >> 1 is
    // 19 and 0x02 >> 1 is 1. The low three bits of the second byte hold the temporal id plus one,
    // so 0x01 is the lowest valid value.
    const Bytes vps = {0x40, 0x01, 0x0c};
    const Bytes sps = {0x42, 0x01, 0x01};
    const Bytes idr = {0x26, 0x01, 0xaf, 0x09, 0x40};  // IDR_W_RADL (19)
    const Bytes trail = {0x02, 0x01, 0xd0, 0x11};      // TRAIL_R (1)
    // Type 48 (0x60 >> 1) is an aggregation packet, with a 16-bit size before each NAL unit.
    const Bytes ap = cat({{0x60, 0x01}, {0, 3}, vps, {0, 3}, sps});
    // FU of the IDR: payload header type 49, FU header S/E and type 19.
    const Bytes fuStart = {0x62, 0x01, 0x93, 0xaf};
    // 0x53 is the E bit with type 19, as 0x93 is the S bit with it. Type 19 shifted back by one
    // gives 0x26, and the second header byte, 0x01, is carried over, which makes the first two
    // bytes of idr.
    const Bytes fuEnd = {0x62, 0x01, 0x53, 0x09, 0x40};
    const std::vector<VideoCase> cases = {
        {"AP then FU",
         {{ap, 10, false}, {fuStart, 10, false}, {fuEnd, 10, true}, {trail, 3610, true}},
         {cat({kStart, vps, kStart, sps, kStart, idr}), cat({kStart, trail})},
         {true, false}},
        {"an FU with both S and E is refused",
         {{Bytes{0x62, 0x01, 0xd3, 0xaf}, 10, true}},
         {},
         {}},
        {"a temporal id of zero is no H.265",
         {{Bytes{0x02, 0x00, 0xd0}, 10, true}},
         {},
         {}},
        {"an FU without its start is dropped",
         {{fuEnd, 10, false}, {trail, 10, true}},
         {cat({kStart, trail})},
         {false}},
    };
    expect_units(rtsp::Codec::H265, cases);
}

// As libavformat's HEVC parser cuts pictures: the first zero of each 4-byte start code that
// begins a picture goes with the picture before.
TEST(H265Depacketizer, PicturesSplitInsideStartCodes)
{
    rtsp::DepacketizerOptions options;
    options.hevcSplitsInsideStartCodes = true;
    auto depacketizer = rtsp::make_depacketizer(media_of(rtsp::Codec::H265), options);
    const Bytes trail = {0x02, 0x01, 0xd0};
    const Bytes fuStart = {0x62, 0x01, 0x81, 0xd0};
    const Bytes fuEnd = {0x62, 0x01, 0x41, 0x11};
    const auto units = depacketize(*depacketizer, {{trail, 10, false}, {trail, 10, true}, {fuStart, 20, false}, {fuEnd, 20, true}});
    ASSERT_EQ(units.size(), 2u);
    // The first picture has none before it to hold its leading zero, so it starts with the full
    // four-byte code. Two NAL units inside one picture also keep the full code between them.
    EXPECT_EQ(units[0].data, cat({kStart, trail, kStart, trail, {0}}));
    // The last picture ends in a zero too, though none follows: the zero is added when a picture
    // ends, without waiting for the next.
    EXPECT_EQ(units[1].data, cat({{0, 0, 1}, {0x02, 0x01, 0xd0, 0x11}, {0}}));
}

// AU headers of 13-bit size and 3-bit index: sizes a, b as 16-bit values shifted left by 3.
Bytes aac_payload(const std::vector<uint16_t>& sizes, const Bytes& data)
{
    // The first two bytes give the length of all AU headers in bits, 16 for each. Only the low
    // byte is filled, so this helper holds for at most 15 sizes.
    Bytes out = {0, static_cast<uint8_t>(16 * sizes.size())};
    for (uint16_t size : sizes) {
        // The index bits stay zero. A size of 100 becomes 800, or 0x0320, sent as 03 20; sizes
        // must stay below 8192 to fit 13 bits.
        const uint16_t header = static_cast<uint16_t>(size << 3);
        out.push_back(static_cast<uint8_t>(header >> 8));
        out.push_back(static_cast<uint8_t>(header & 0xff));
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(AacDepacketizer, FramesAndFragments)
{
    auto depacketizer = rtsp::make_depacketizer(media_of(rtsp::Codec::AAC));
    ASSERT_TRUE(depacketizer);
    const Bytes three = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Bytes big(100, 0x42);
    // Both pieces of a split frame announce the full size of 100, which tells a fragment from a
    // complete frame. In the packet with sizes 5 and 9 there are six data bytes, so the first
    // frame fits and one byte is left for the second.
    const auto units = depacketize(
        *depacketizer,
        {{aac_payload({2, 3, 4}, three), 1000, true},                                  // three frames
         {aac_payload({100}, Bytes(big.begin(), big.begin() + 60)), 4072, false},      // one in two pieces
         {aac_payload({100}, Bytes(big.begin() + 60, big.end())), 4072, true},
         {aac_payload({100}, Bytes(big.begin(), big.begin() + 60)), 5096, false},      // a piece left alone
         {aac_payload({5, 9}, Bytes{1, 2, 3, 4, 5, 6}), 6120, true},                  // sizes that lie
         {Bytes{0, 16, 0}, 7144, true}});                                             // headers that lie
    ASSERT_EQ(units.size(), 5u);
    EXPECT_EQ(units[0].data, (Bytes{1, 2}));
    EXPECT_EQ(units[1].data, (Bytes{3, 4, 5}));
    EXPECT_EQ(units[2].data, (Bytes{6, 7, 8, 9}));
    EXPECT_EQ(units[0].timestamp, 1000);
    // Frames that share a packet lie 1024 samples apart: 1000, 2024, 3048.
    EXPECT_EQ(units[1].timestamp, 2024);
    EXPECT_EQ(units[2].timestamp, 3048);
    EXPECT_TRUE(units[2].marker);
    // The packet's marker goes to its last frame alone.
    EXPECT_FALSE(units[1].marker);
    EXPECT_EQ(units[3].data, big);
    EXPECT_EQ(units[3].timestamp, 4072);
    EXPECT_EQ(units[4].data, (Bytes{1, 2, 3, 4, 5}));  // the first of the lying packet fits
    EXPECT_EQ(units[4].timestamp, 6120);
    EXPECT_EQ(depacketizer->counts().unfinishedFragments, 1u);
    // One for the sizes that lie, one for the 16 header bits announced with a single byte behind
    // them.
    EXPECT_EQ(depacketizer->counts().malformedPackets, 2u);
}

TEST(FrameDepacketizer, OnePayloadOneFrame)
{
    // These codecs need no reassembly, so each payload comes out as a keyframe of its own; an
    // empty one gives no unit and counts as malformed.
    for (rtsp::Codec codec : {rtsp::Codec::Opus, rtsp::Codec::PCMA, rtsp::Codec::PCMU}) {
        auto depacketizer = rtsp::make_depacketizer(media_of(codec));
        ASSERT_TRUE(depacketizer);
        const auto units = depacketize(*depacketizer, {{Bytes{1, 2, 3}, 160, false}, {Bytes{}, 320, false}, {Bytes{4}, 480, true}});
        ASSERT_EQ(units.size(), 2u) << rtsp::codec_name(codec);
        EXPECT_EQ(units[0].data, (Bytes{1, 2, 3}));
        EXPECT_EQ(units[1].timestamp, 480);
        EXPECT_TRUE(units[0].keyframe);
        EXPECT_EQ(depacketizer->counts().malformedPackets, 1u);
    }
    // A description left at its defaults gets no depacketizer, so callers have to test the result.
    EXPECT_FALSE(rtsp::make_depacketizer(rtsp::MediaDescription{}));
}

}  // namespace
