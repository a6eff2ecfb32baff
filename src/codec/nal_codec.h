// What the recorder asks of one codec's NAL units: which are slices, which slice begins a
// picture, which unit delimits one and which configure the decoder. One codec, one file.
#ifndef VDZ_CODEC_NAL_CODEC_H
#define VDZ_CODEC_NAL_CODEC_H

#include "codec/nal_units.h"

class NalCodec {
public:
    virtual bool isSlice(const NalUnit& nal) const = 0;
    // A slice that starts its picture (its first macroblock, or first segment, of the picture).
    virtual bool startsPicture(const NalUnit& nal) const = 0;
    // Access unit delimiter: the first unit of a picture when present.
    virtual bool isDelimiter(const NalUnit& nal) const = 0;
    // Which parameter set the unit is, as one bit of completeParameterSets(); 0 for any other unit.
    virtual unsigned parameterSet(const NalUnit& nal) const = 0;
    // The bits of the sets a decoder needs all of.
    virtual unsigned completeParameterSets() const = 0;

protected:
    // Trivial, so that the codecs, statics, are never destroyed: a host that returns from main
    // with recordings running has their threads use them while the process exits.
    ~NalCodec() = default;
};

const NalCodec& h264_codec();  // h264.cpp
const NalCodec& h265_codec();  // h265.cpp

#endif
