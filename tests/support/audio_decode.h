// Decodes one audio stream, packet by packet, into mono samples with the time of the first,
// for checks that read the sound (the audio marker) of a live input or of a written file.
#ifndef VDZ_TESTS_AUDIO_DECODE_H
#define VDZ_TESTS_AUDIO_DECODE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct DecodedAudio {
    bool ok = false;  // a decoder for the stream opened
    AVCodecID codec = AV_CODEC_ID_NONE;
    int rate = 0;
    int packets = 0;
    int errors = 0;       // packets the decoder refused
    // The codec's frame: the size most decoded frames have. Not the first frame's: an edit
    // list (a clip's, or the encoder's delay) trims the first frame of its sound.
    int frameSamples = 0;
    double firstSeconds = 0;  // stream time of samples[0]
    // Decoded frames whose time is not where the frame before them ended: audio missing
    // or doubled on the stream's own clock. Off by less than a quarter of a frame is the
    // camera's clock, not sound: libavformat maps RTP time to the sender's wall clock anew
    // at each RTCP sender report, and a busy camera's report moves the stream by a few
    // samples.
    int timestampGaps = 0;
    // The first of them: where (seconds into the file) and by how many samples.
    double firstGapSeconds = 0;
    int64_t firstGapSamples = 0;
    std::vector<float> samples;  // the first channel, full scale 1
};

class AudioDecoder {
public:
    // Throws std::runtime_error when no decoder opens for the stream.
    AudioDecoder(const AVCodecParameters* parameters, AVRational timeBase);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    void decode(const AVPacket* packet);
    void finish();  // flushes what the decoder still holds
    const DecodedAudio& result() const { return out_; }

private:
    void receive();
    void append(const AVFrame* frame);

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVRational timeBase_;
    int64_t nextPts_ = AV_NOPTS_VALUE;  // in samples at the decoder's rate
    int firstFrameSamples_ = 0;
    std::map<int, int> frameSizes_;  // decoded frames by their number of samples
    DecodedAudio out_;
};

#endif
