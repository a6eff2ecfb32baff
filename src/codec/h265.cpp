// HEVC: a two-byte NAL unit header, the unit's type in the six bits after the first.
#include <array>

#include "codec/nal_codec.h"
#include "codec/picture_kind.h"
#include "codec/rbsp_bits.h"

namespace {

// The slice segment types libavcodec's parser reads (the reserved ones it passes over), and
// among them the IRAP pictures: BLA, IDR and CRA.
constexpr int kLastLeadingType = 9;   // RASL_R
constexpr int kFirstIrapType = 16;    // BLA_W_LP
constexpr int kLastIrapType = 21;     // CRA_NUT
constexpr int kPpsType = 34;
constexpr size_t kHeaderBytes = 2;

int type_of(const NalUnit& nal)
{
    return nal.size < 1 ? -1 : (nal.data[0] >> 1) & 0x3f;
}

class H265 final : public NalCodec {
public:
    // Types 0 to 31 are slice segments.
    bool isSlice(const NalUnit& nal) const override
    {
        const int type = type_of(nal);
        return type >= 0 && type <= 31;
    }

    // first_slice_segment_in_pic_flag: the top bit right after the header.
    bool startsPicture(const NalUnit& nal) const override
    {
        return isSlice(nal) && nal.size > 2 && (nal.data[2] & 0x80);
    }

    bool isDelimiter(const NalUnit& nal) const override { return type_of(nal) == 35; }

    // Video, sequence and picture parameter sets.
    unsigned parameterSet(const NalUnit& nal) const override
    {
        const int type = type_of(nal);
        return type >= 32 && type <= 34 ? 1u << (type - 32) : 0;
    }

    unsigned completeParameterSets() const override { return 0x7; }
};

class H265PictureJudge final : public PictureJudge {
public:
    PictureKind judge(const uint8_t* data, size_t size) override
    {
        PictureKind kind;
        NalUnitStarts units(data, size);
        NalUnit nal{};
        while (units.next(nal)) {
            if (nal.size < kHeaderBytes) {
                continue;
            }
            const int type = type_of(nal);
            RbspBits bits(nal.data + kHeaderBytes, nal.size - kHeaderBytes);
            if (type == kPpsType) {
                takePps(bits);
            } else if (type <= kLastLeadingType || (type >= kFirstIrapType && type <= kLastIrapType)) {
                kind.slice = true;
                kind.keyframe = type >= kFirstIrapType && type <= kLastIrapType;
                kind.bidirectional = isBSlice(bits, kind.keyframe);
                return kind;  // as the parser, the first slice decides
            }
        }
        return kind;
    }

private:
    // What a slice header needs of its picture parameter set before its type.
    struct Pps {
        bool known = false;
        unsigned extraSliceHeaderBits = 0;
    };

    void takePps(RbspBits& bits)
    {
        const uint32_t id = bits.ue();
        bits.ue();      // pps_seq_parameter_set_id
        bits.skip(2);   // dependent_slice_segments_enabled, output_flag_present
        const uint32_t extra = bits.bits(3);
        if (bits.ok() && id < ppsSets.size()) {
            ppsSets[id] = {true, extra};
        }
    }

    // The type of a picture's first slice segment; a later one needs the picture's size to
    // be read that far, and is taken for no B.
    bool isBSlice(RbspBits& bits, bool irap) const
    {
        constexpr uint32_t kB = 0;
        const bool first = bits.bit() != 0;
        if (irap) {
            bits.skip(1);  // no_output_of_prior_pics_flag
        }
        const uint32_t ppsId = bits.ue();
        if (!first || !bits.ok() || ppsId >= ppsSets.size() || !ppsSets[ppsId].known) {
            return false;
        }
        bits.skip(ppsSets[ppsId].extraSliceHeaderBits);
        const uint32_t sliceType = bits.ue();
        return bits.ok() && sliceType == kB;
    }

    std::array<Pps, 64> ppsSets{};
};

}  // namespace

std::unique_ptr<PictureJudge> make_h265_picture_judge()
{
    return std::make_unique<H265PictureJudge>();
}

const NalCodec& h265_codec()
{
    static const H265 codec;
    return codec;
}
