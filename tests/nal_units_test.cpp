// The walk that judges a packet up to its first slice without finding where each unit ends
// must see the same units, and judge each alike, as the reader that finds every unit's end.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/nal_codec.h"

namespace {

struct Judged {
    const uint8_t* data;
    bool slice, startsPicture, delimiter, parameterSet;
    bool operator==(const Judged& o) const
    {
        return data == o.data && slice == o.slice && startsPicture == o.startsPicture &&
               delimiter == o.delimiter && parameterSet == o.parameterSet;
    }
};

Judged judge(const NalCodec& codec, const NalUnit& nal)
{
    return {nal.data, codec.isSlice(nal), codec.startsPicture(nal), codec.isDelimiter(nal),
            codec.parameterSet(nal) != 0};
}

template <typename Reader>
std::vector<Judged> units_of(const NalCodec& codec, const std::vector<uint8_t>& bytes)
{
    Reader reader(bytes.data(), bytes.size());
    std::vector<Judged> out;
    NalUnit nal{};
    while (reader.next(nal)) {
        out.push_back(judge(codec, nal));
    }
    return out;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char digits[4];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x ", b);
        out += digits;
    }
    return out;
}

void expect_same_units(const NalCodec& codec, const std::vector<uint8_t>& bytes)
{
    const std::vector<Judged> whole = units_of<NalReader>(codec, bytes);
    const std::vector<Judged> starts = units_of<NalUnitStarts>(codec, bytes);
    EXPECT_TRUE(whole == starts) << (&codec == &h264_codec() ? "H.264 " : "HEVC ") << hex(bytes) << ": "
                                 << whole.size() << " units against " << starts.size();
}

TEST(NalUnitStarts, SeeAndJudgeTheUnitsAsTheWholeReaderDoes)
{
    const std::vector<std::vector<uint8_t>> cases = {
        {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88, 0x84},  // SPS PPS IDR
        {0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x41, 0x1a},    // a first slice, then a later one
        {0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x41, 0x9a},  // delimiter, then the picture
        {0, 0, 1, 0x00, 0x01, 0xaf, 0x10},              // HEVC TRAIL_N: a header starting with a zero
        {0, 0, 1, 0x00, 0x00, 0x00, 0x01, 0x41, 0x80},  // a start code right after one: no unit between
        {0, 0, 1, 0x00, 0x00, 0x00},                    // only padding after the start code
        {0, 0, 1, 0x00, 0x00, 0x00, 0x01},              // a start code that ends the data is part of a unit
        {0, 0, 1, 0x41},                                // a slice that ends after its header
        {0, 0, 1, 0x02, 0x01, 0x80},                    // HEVC slice ending after its header, then bytes
        {0, 0, 1, 0x41, 0x00, 0x00, 0x01},              // a start code at the very end
        {0, 0, 1, 0x41, 0x80, 0x00, 0x00},              // trailing padding
        {0, 0, 1, 0x00, 0x01},                          // HEVC header cut short
        {0x41, 0x80, 0, 0, 1, 0x41},                    // not in start-code form: no units
    };
    for (const NalCodec* codec : {&h264_codec(), &h265_codec()}) {
        for (const std::vector<uint8_t>& bytes : cases) {
            expect_same_units(*codec, bytes);
        }
    }
}

// Short runs of the bytes that matter (zeros, start-code ends, headers, a first-slice bit)
// reach the corner cases no list of examples is sure to.
TEST(NalUnitStarts, AgreeWithTheWholeReaderOnManyShortStreams)
{
    const uint8_t alphabet[] = {0x00, 0x00, 0x00, 0x01, 0x02, 0x80, 0x41, 0x65, 0x09, 0x26, 0x46, 0x40, 0x01};
    std::mt19937 random(20261224);
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
    std::uniform_int_distribution<size_t> length(0, 14);
    for (int i = 0; i < 50000 && !HasFailure(); ++i) {
        std::vector<uint8_t> bytes = {0, 0, 1};
        for (size_t n = length(random); n > 0; --n) {
            bytes.push_back(alphabet[pick(random)]);
        }
        expect_same_units(h264_codec(), bytes);
        expect_same_units(h265_codec(), bytes);
    }
}

}  // namespace
