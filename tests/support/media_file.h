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
    double startSeconds = 0;  // the file's start time as a player sees it (edit lists applied)
    std::vector<StreamInfo> streams;
    std::vector<PacketInfo> packets;  // in file order

    int videoStream() const;
    std::vector<PacketInfo> packetsOf(int stream) const;
    // Video span in seconds: from the first pts to the end of the last frame.
    double videoSeconds() const;
    // Where a stream's first packet is shown, in seconds of the file (edit lists applied).
    double firstSeconds(int stream) const;
};

MediaFile read_media_file(const std::string& path);

// Top-level MP4 boxes in file order, e.g. {"ftyp", "moov", "mdat"}.
std::vector<std::string> mp4_top_level_boxes(const std::string& path);

// Decodes the video stream; returns the number of frames decoded (-1 if it cannot be read).
// With markers, fills in the frame number drawn into each frame by the test camera.
int decode_video(const std::string& path, std::vector<int64_t>* markers = nullptr, int maxFrames = -1);

// Whether the decoder marked a decoded picture as a keyframe.
bool is_key_frame(const AVFrame* frame);

// Every frame decoded, in the order shown, with what the decoder said about it.
struct DecodedVideo {
    bool ok = false;  // opened, and a decoder for the video stream
    int frames = 0;
    // Packets the decoder refused, and frames it had to conceal or marked corrupt.
    int errors = 0;
    bool firstIsKey = false;  // the first frame shown is the keyframe the file begins with
    int64_t firstPts = AV_NOPTS_VALUE;
    std::vector<int64_t> markers;  // frame numbers drawn by the test camera
};
DecodedVideo decode_video_frames(const std::string& path);

#endif
