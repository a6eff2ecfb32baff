// H.264: a one-byte NAL unit header, the unit's type in its low five bits.
#include "codec/nal_codec.h"

namespace {

int type_of(const NalUnit& nal)
{
    return nal.size < 1 ? -1 : nal.data[0] & 0x1f;
}

class H264 final : public NalCodec {
public:
    bool isSlice(const NalUnit& nal) const override
    {
        const int type = type_of(nal);
        return type >= 1 && type <= 5;
    }

    // first_mb_in_slice is ue(v), a single 1 bit when 0: the top bit right after the header.
    bool startsPicture(const NalUnit& nal) const override
    {
        return isSlice(nal) && nal.size > 1 && (nal.data[1] & 0x80);
    }

    bool isDelimiter(const NalUnit& nal) const override { return type_of(nal) == 9; }

    // Sequence and picture parameter sets.
    unsigned parameterSet(const NalUnit& nal) const override
    {
        const int type = type_of(nal);
        return type == 7 || type == 8 ? 1u << (type - 7) : 0;
    }

    unsigned completeParameterSets() const override { return 0x3; }
};

}  // namespace

const NalCodec& h264_codec()
{
    static const H264 codec;
    return codec;
}
