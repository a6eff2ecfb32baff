// HEVC: a two-byte NAL unit header, the unit's type in the six bits after the first.
#include "codec/nal_codec.h"

namespace {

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

}  // namespace

const NalCodec& h265_codec()
{
    static const H265 codec;
    return codec;
}
