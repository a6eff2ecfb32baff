// G.711 sound (PCMA, PCMU), which most cameras send and MP4 players do not take, re-encoded
// as AAC-LC by libavcodec's own encoder: the one conversion the recorder makes. It runs on
// the reader's side for the whole recording, so that the sound goes on across the files
// as copied sound does, each AAC frame in the file its time belongs to.
#ifndef VDZ_MEDIA_SOUND_CONVERSION_H
#define VDZ_MEDIA_SOUND_CONVERSION_H

#include <cstdint>
#include <memory>
#include <vector>

#include "media/save_mp4_output.h"
#include "vodevidedazod.h"

class SoundEncoder;

class SoundConversions {
public:
    // One conversion for each G.711 stream of the probed input. A stream whose conversion
    // cannot be set up is said once and left out of the files.
    explicit SoundConversions(const InputWrapper& input);
    ~SoundConversions();
    SoundConversions(const SoundConversions&) = delete;
    SoundConversions& operator=(const SoundConversions&) = delete;

    bool converts(int32_t stream) const;
    // Takes a packet of a converted stream; the AAC packets it completes (none, or a few)
    // are appended to out, on the same stream, in its time base. False when the encoder
    // failed: the stream's sound ends there, said once.
    bool convert(const AVPacketWrapper& packet, std::vector<std::shared_ptr<AVPacketWrapper>>& out);
    // Reading is over: the sound still in the encoder, out as AAC packets.
    void flush(std::vector<std::shared_ptr<AVPacketWrapper>>& out);
    // The parameters the files write each converted stream with.
    const ConvertedStreams& converted() const { return parameters; }

private:
    std::vector<std::unique_ptr<SoundEncoder>> encoders;  // by stream index; null: not converted
    ConvertedStreams parameters;
};

#endif
