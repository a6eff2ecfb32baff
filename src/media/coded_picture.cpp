// Whether a video packet holds a picture at all. When a camera dies, libavformat's parser
// flushes what it had buffered as one last packet, and that can be the access unit
// delimiter of a frame that never came: a "frame" no decoder can decode.
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/packet_info.h"

namespace {

bool is_coded_slice(AVCodecID codec, uint8_t header)
{
    if (codec == AV_CODEC_ID_H264) {
        const int type = header & 0x1f;
        return type >= 1 && type <= 5;
    }
    return ((header >> 1) & 0x3f) <= 31;  // HEVC: types 0 to 31 are slice segments
}

// Offset just past the next 00 00 01 start code at or after `from`, or `size`.
size_t after_start_code(const uint8_t* data, size_t size, size_t from)
{
    for (size_t i = from; i + 2 < size; ++i) {
        if (data[i + 2] > 1) {
            i += 2;  // none of the three bytes can end a start code here
        } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            return i + 3;
        }
    }
    return size;
}

}  // namespace

bool packet_carries_picture(const InputWrapper& input, const AVPacketWrapper& packet)
{
    const AVPacket* p = packet.packet;
    if (static_cast<unsigned>(p->stream_index) >= input.fmtCtx->nb_streams) {
        return true;
    }
    const AVCodecID codec = input.fmtCtx->streams[p->stream_index]->codecpar->codec_id;
    if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) {
        return true;
    }
    const uint8_t* data = p->data;
    const size_t size = p->data ? static_cast<size_t>(p->size) : 0;
    // Only Annex B can be judged here; length-prefixed packets (from files) are left alone.
    const bool annexB = size >= 3 && data[0] == 0 && data[1] == 0 &&
                        (data[2] == 1 || (size >= 4 && data[2] == 0 && data[3] == 1));
    if (!annexB) {
        return true;
    }
    for (size_t nal = after_start_code(data, size, 0); nal < size;
         nal = after_start_code(data, size, nal)) {
        if (is_coded_slice(codec, data[nal])) {
            return true;
        }
    }
    return false;
}
