// H.264: a one-byte NAL unit header, the unit's type in its low five bits.
#include <array>

#include "codec/nal_codec.h"
#include "codec/picture_kind.h"
#include "codec/rbsp_bits.h"

namespace {

constexpr int kSliceType = 1;
constexpr int kIdrSliceType = 5;
constexpr int kSeiType = 6;
constexpr int kSpsType = 7;
constexpr int kPpsType = 8;

int type_of(const NalUnit& nal)
{
    // An empty unit gives -1, which matches none of the types asked for.
    return nal.size < 1 ? -1 : nal.data[0] & 0x1f;
}

// Answers from a unit's first one or two bytes and keeps no state, so one instance serves all
// callers. Types 2 to 4, the data partitions, count as slices here, while H264PictureJudge passes
// over them.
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
        // An SPS gives bit 0 and a PPS bit 1, so the two together make the 0x3 of
        // completeParameterSets.
        return type == 7 || type == 8 ? 1u << (type - 7) : 0;
    }

    unsigned completeParameterSets() const override { return 0x3; }
};

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
bool has_high_profile_fields(uint32_t profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

// Steps over a list whose length in bits is known only by decoding it. Once next becomes 0 the
// rest of the list repeats the last value and takes no more bits: a first delta of -8 gives (8 - 8
// + 256) % 256 = 0, so that one code stands for the whole list.
void skip_scaling_list(RbspBits& bits, int size)
{
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && bits.ok(); ++j) {
        if (next != 0) {
            next = (last + bits.se() + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// Judges a packet by its first slice and the parameter sets seen so far. The sets outlive the
// call, because a stream may send them once and refer to them by id long after, so one judge must
// see one stream's packets in order.
class H264PictureJudge final : public PictureJudge {
public:
    PictureKind judge(const uint8_t* data, size_t size) override
    {
        PictureKind kind;
        bool recoveryPoint = false;
        NalUnitStarts units(data, size);
        NalUnit nal{};
        while (units.next(nal)) {
            // NalUnitStarts gives no empty unit, so size - 1 cannot wrap.
            RbspBits bits(nal.data + 1, nal.size - 1);
            switch (type_of(nal)) {
            case kSpsType: takeSps(bits); break;
            case kPpsType: takePps(bits); break;
            // One recovery point among the SEI units before the slice is enough; a later SEI
            // without one does not undo it.
            case kSeiType: recoveryPoint = recoveryPoint || hasRecoveryPoint(bits); break;
            case kSliceType:
            case kIdrSliceType:
                kind.slice = true;
                judgeSlice(nal, bits, recoveryPoint, kind);
                return kind;  // as the parser, the first slice decides
            default: break;
            }
        }
        return kind;
    }

private:
    // What a picture's references are bounded by: max_num_ref_frames, and the default size of
    // list 0.
    static constexpr uint32_t kUnknown = UINT32_MAX;
    // A refL0 of kUnknown marks a set not yet taken. takePps stores both fields together after its
    // checks, so a known refL0 means that sps is a usable index into spsRefs.
    struct Pps {
        uint32_t sps = kUnknown;
        uint32_t refL0 = kUnknown;
    };

    // Reads through the SPS for a single number, max_num_ref_frames. The fields before it vary in
    // length, so each must be read or skipped exactly, or the number would come from the wrong
    // bits.
    void takeSps(RbspBits& bits)
    {
        const uint32_t profile = bits.bits(8);
        bits.skip(16);  // constraint flags, level
        const uint32_t id = bits.ue();
        if (id >= spsRefs.size()) {
            return;
        }
        if (has_high_profile_fields(profile)) {
            const uint32_t chroma = bits.ue();
            // Only chroma format 3 (4:4:4) carries the separate colour plane flag.
            if (chroma == 3) {
                bits.skip(1);
            }
            bits.ue();
            bits.ue();
            bits.skip(1);
            if (bits.bit()) {
                // Each list has its own present flag. The first six are 4x4 lists of 16 entries
                // and the rest 8x8 lists of 64; 4:4:4 has six of the latter instead of two.
                for (int i = 0; i < (chroma != 3 ? 8 : 12) && bits.ok(); ++i) {
                    if (bits.bit()) {
                        skip_scaling_list(bits, i < 6 ? 16 : 64);
                    }
                }
            }
        }
        bits.ue();  // log2_max_frame_num_minus4
        // Type 0 has one more field, type 1 a flag, two offsets and a counted list of offsets, and
        // type 2 nothing.
        const uint32_t pocType = bits.ue();
        if (pocType == 0) {
            bits.ue();
        } else if (pocType == 1) {
            bits.skip(1);
            bits.se();
            bits.se();
            const uint32_t cycle = bits.ue();
            if (cycle > 255) {
                return;  // the decoder refuses such a set
            }
            for (uint32_t i = 0; i < cycle && bits.ok(); ++i) {
                bits.se();
            }
        }
        const uint32_t refs = bits.ue();
        // A set cut short leaves the value held for its id as it was.
        if (bits.ok()) {
            spsRefs[id] = refs;
        }
    }

    void takePps(RbspBits& bits)
    {
        const uint32_t id = bits.ue();
        Pps pps;
        pps.sps = bits.ue();
        bits.skip(2);  // entropy coding mode, bottom field pic order
        if (bits.ue() > 0) {
            bits.ue();  // the slice group map type; libavcodec reads no further group fields
        }
        // The field is coded less one: a coded 0 means a list of one reference.
        const uint32_t refL0 = bits.ue() + 1;
        // As the decoder, a set that names an SPS not yet seen is refused.
        if (!bits.ok() || id >= ppsSets.size() || pps.sps >= spsRefs.size() || spsRefs[pps.sps] == kUnknown ||
            refL0 > 32) {
            return;
        }
        // Only the id of the SPS is kept, so an SPS sent again later with another reference count
        // applies to this set at once.
        pps.refL0 = refL0;
        ppsSets[id] = pps;
    }

    // SEI messages: a type, a size (each a run of 255s and a last byte), the payload.
    static bool hasRecoveryPoint(RbspBits& bits)
    {
        constexpr uint32_t kRecoveryPoint = 6;
        for (int message = 0; message < 64 && bits.ok(); ++message) {
            uint32_t type = 0;
            uint32_t byte = 0;
            // A type of 265 comes as the bytes 255 and 10: every 255 is added and says that
            // another byte follows. The size below is built the same way.
            do {
                byte = bits.bits(8);
                type += byte;
            } while (byte == 255 && bits.ok());
            uint32_t size = 0;
            do {
                byte = bits.bits(8);
                size += byte;
            } while (byte == 255 && bits.ok());
            if (!bits.ok()) {
                return false;
            }
            if (type == kRecoveryPoint) {
                // The payload opens with the recovery frame count, which must fit in 16 bits. The
                // first recovery point message settles the answer, whatever follows it.
                return bits.ue() < (1u << 16) && bits.ok();
            }
            bits.skip(8 * size);
        }
        return false;
    }

    // Fills in kind as far as the header can be read. Each early return leaves what is already
    // settled, so an IDR slice stays a keyframe even when its header is cut short or its PPS is
    // unknown.
    void judgeSlice(const NalUnit& nal, RbspBits& bits, bool recoveryPoint, PictureKind& kind) const
    {
        constexpr uint32_t kB = 1;
        constexpr uint32_t kI = 2;
        kind.keyframe = type_of(nal) == kIdrSliceType;
        bits.ue();  // first_mb_in_slice
        const uint32_t sliceType = bits.ue() % 5;
        if (!bits.ok()) {
            return;
        }
        kind.bidirectional = sliceType == kB;
        kind.keyframe = kind.keyframe || recoveryPoint;
        const uint32_t ppsId = bits.ue();
        if (!bits.ok() || ppsId >= ppsSets.size() || ppsSets[ppsId].refL0 == kUnknown) {
            return;
        }
        const Pps& pps = ppsSets[ppsId];
        const uint32_t refs = spsRefs[pps.sps];
        if (refs != kUnknown && refs <= 1 && pps.refL0 <= 1 && sliceType == kI) {
            kind.keyframe = true;
        }
    }

    std::array<uint32_t, 32> spsRefs = unknown_sets();
    std::array<Pps, 256> ppsSets{};

    // The array has to be filled, since its zeros would read as sets already seen that allow no
    // references.
    static std::array<uint32_t, 32> unknown_sets()
    {
        std::array<uint32_t, 32> out{};
        out.fill(kUnknown);
        return out;
    }
};

}  // namespace

// Every call makes a judge that knows no parameter sets yet, so streams with the same set ids do
// not mix.
std::unique_ptr<PictureJudge> make_h264_picture_judge()
{
    return std::make_unique<H264PictureJudge>();
}

const NalCodec& h264_codec()
{
    static const H264 codec;
    return codec;
}
