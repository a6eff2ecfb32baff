// What a camera's first access units say of its video streams, found as libavformat's stream
// analysis finds it for its own reader: each stream's decoder is given the units until it
// has decoded a picture, and what it learned (size, pixel format, aspect ratio, colours,
// profile, how far the stream reorders, the frame rate its parameter sets name) becomes the
// stream's codec parameters. The decoders go with the probe.
#ifndef VDZ_MEDIA_STREAM_PROBE_H
#define VDZ_MEDIA_STREAM_PROBE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/ffmpeg_compat.h"

class StreamProbe {
public:
    StreamProbe() = default;
    ~StreamProbe();
    StreamProbe(const StreamProbe&) = delete;
    StreamProbe& operator=(const StreamProbe&) = delete;

    // A stream, in index order. extradata: the decoder configuration the SDP gave (start-code
    // form), maybe none. A stream without a decoder here is taken as done; its parameters
    // are what the SDP says; a sound stream's rate and channels among them.
    void addStream(AVCodecID codec, AVMediaType type, const std::vector<uint8_t>& extradata, AVRational timeBase,
                   int sampleRate = 0, int channels = 0);
    // A unit of the stream, in the order they came; ENOMEM is the only failure.
    int take(size_t stream, const uint8_t* data, size_t size, int64_t pts, bool keyframe);
    // Every stream has decoded a picture.
    bool complete() const;

    // The stream's codec parameters; its decoder's frame rate ({0, 1} when its parameter sets
    // name none) and reordering depth.
    int fill(size_t stream, AVCodecParameters* parameters, AVRational& frameRate, int& reorder) const;

private:
    struct Stream {
        AVCodecID codec = AV_CODEC_ID_NONE;
        AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
        std::vector<uint8_t> extradata;
        int sampleRate = 0;
        int channels = 0;
        AVCodecContext* decoder = nullptr;
        bool decoded = false;
    };
    std::vector<Stream> streams;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

#endif
