// Coded pictures as the recorder writes them: one MP4 sample per picture. libavformat hands
// over a picture in several packets when its slices come apart (a keyframe of several slices,
// parameter sets sent ahead of the picture), and when a camera dies its parser flushes what
// it had buffered as one last packet, which can be the delimiter of a frame that never came.
#include "codec/coded_picture.h"

PictureFacts picture_facts(const NalCodec& codec, const uint8_t* data, size_t size)
{
    PictureFacts facts;
    // Only start-code form can be judged; length-prefixed packets (from files) are left alone,
    // and give no units.
    facts.judged = is_annex_b(data, size);
    NalUnitStarts units(data, size);
    NalUnit nal{};
    while (units.next(nal)) {
        if (codec.isSlice(nal)) {
            facts.slice = true;
            facts.startsPicture = codec.startsPicture(nal);
            facts.sliceStartCode = static_cast<size_t>(nal.data - data) - 3;
            break;
        }
        facts.delimiterFirst = facts.delimiterFirst || codec.isDelimiter(nal);
    }
    return facts;
}

bool carries_picture(const PictureFacts& packet)
{
    return !packet.judged || packet.slice;
}

PictureJoin picture_join(const PictureFacts& picture, const PictureFacts& next)
{
    // What cannot be judged (a fragment whose start was lost) neither joins nor is joined:
    // were it taken for what opens a picture, everything after it would join it.
    if (!picture.judged || !next.judged) {
        return PictureJoin::kNewPicture;
    }
    if (!picture.slice) {
        return PictureJoin::kJoins;  // delimiter, parameter sets or SEI: they open the picture that follows
    }
    // Some senders repeat the parameter sets before every slice of a keyframe: what decides
    // is the first slice, and a delimiter before it always opens a new picture.
    if (next.delimiterFirst || !next.slice || next.startsPicture) {
        return PictureJoin::kNewPicture;
    }
    return PictureJoin::kJoinsIfSameTime;
}

size_t joined_bytes_from(const PictureFacts& picture, const PictureFacts& more)
{
    return picture.judged && picture.slice && more.slice ? more.sliceStartCode : 0;
}
