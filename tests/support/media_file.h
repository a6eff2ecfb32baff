// Reads a written file back with libavformat, the way a player would, so tests can assert on
// what is really in it.
#ifndef VDZ_TESTS_MEDIA_FILE_H
#define VDZ_TESTS_MEDIA_FILE_H

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

struct StreamInfo {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    int extradataSize = 0;
    AVRational timeBase{0, 1};
};

struct PacketInfo {
    int stream = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    bool key = false;
    int size = 0;
    int64_t pos = -1;     // byte offset in the file
    size_t dataHash = 0;  // of the packet's bytes
};

struct MediaFile {
    bool ok = false;  // opened and probed
    std::vector<StreamInfo> streams;
    std::vector<PacketInfo> packets;  // in file order
    int64_t startTime = AV_NOPTS_VALUE;  // the container's, in AV_TIME_BASE units

    int videoStream() const;
    std::vector<PacketInfo> packetsOf(int stream) const;
    // Video span in seconds: from the first pts to the end of the last frame.
    double videoSeconds() const;
};

MediaFile read_media_file(const std::string& path);

// Top-level MP4 boxes in file order, e.g. {"ftyp", "moov", "mdat"}.
std::vector<std::string> mp4_top_level_boxes(const std::string& path);

// Decodes the video stream; returns the number of frames decoded (-1 if it cannot be read).
// With markers, fills in the frame number drawn into each frame by the test camera.
int decode_video(const std::string& path, std::vector<int64_t>* markers = nullptr, int maxFrames = -1);

#endif
